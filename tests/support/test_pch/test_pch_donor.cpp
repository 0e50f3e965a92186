// The program that precompiles the headers every test program shares; it runs no test.
