/*
 * Hands the command line to run_program and exits with its code.
 */
#include "tts-server/src/app/program.h"

int main(int argc, char** argv) {
    return qmtts::run_program(argc, argv);
}
