#!/usr/bin/python3
"""Writes reference fixtures for the engine/text tests from sources independent of the engine.

- tests/fixtures/text/unicode_reference.txt: from Python's own unicodedata module (its Unicode
  version is written into the file; the tests compare only code points assigned in it):
    "version X.Y.Z"
    "cat <first> <category>"   one line per maximal run of one general category (hex)
    "nfd <first> <last> <cp>"  runs of code points whose NFD differs and starts with <cp>
    "nfkd <cp> <cp>..."        every code point, except Hangul syllables, whose NFKD differs
- tests/fixtures/text/word_split_digits1_reference.txt: the pieces that the third-party `regex`
  module (Debian package python3-regex) cuts with the digit-limit-1 word expression, for every
  line of tests/fixtures/text/multilingual_corpus.txt and then for the whole corpus; one line per
  text, each piece as the hex of its UTF-8 bytes, pieces separated by one space.

Run with Debian's /usr/bin/python3 (python3-regex installed); CI only reads the output.
"""

import os
import unicodedata

import regex

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "text")

WORD_SPLIT_DIGITS1 = (r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
                      r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def is_hangul_syllable(cp):
    return 0xAC00 <= cp <= 0xD7A3


def unicode_reference():
    out = [f"version {unicodedata.unidata_version}"]
    previous = None
    for cp in range(0x110000):
        cat = unicodedata.category(chr(cp))
        if cat != previous:
            out.append(f"cat {cp:X} {cat}")
            previous = cat
    run = None
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        nfd = unicodedata.normalize("NFD", chr(cp))
        if nfd == chr(cp):
            continue
        first = ord(nfd[0])
        if run and run[1] + 1 == cp and run[2] == first:
            run[1] = cp
        else:
            if run:
                out.append(f"nfd {run[0]:X} {run[1]:X} {run[2]:X}")
            run = [cp, cp, first]
    out.append(f"nfd {run[0]:X} {run[1]:X} {run[2]:X}")
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF or is_hangul_syllable(cp):
            continue
        nfkd = unicodedata.normalize("NFKD", chr(cp))
        if nfkd != chr(cp):
            out.append(f"nfkd {cp:X} " + " ".join(f"{ord(c):X}" for c in nfkd))
    return out


def split_pieces(pattern, text):
    pieces, end = [], 0
    for m in pattern.finditer(text):
        if m.start() > end:
            pieces.append(text[end:m.start()])
        pieces.append(m.group())
        end = m.end()
    if end < len(text):
        pieces.append(text[end:])
    return pieces


def word_split_reference():
    with open(os.path.join(FIXTURES, "multilingual_corpus.txt"), encoding="utf-8", newline="") as f:
        corpus = f.read()
    pattern = regex.compile(WORD_SPLIT_DIGITS1)
    texts = corpus.split("\n") + [corpus]
    return [" ".join(p.encode("utf-8").hex().upper() or "-" for p in split_pieces(pattern, t)) for t in texts]


def write(name, lines):
    with open(os.path.join(FIXTURES, name), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    write("unicode_reference.txt", unicode_reference())
    write("word_split_digits1_reference.txt", word_split_reference())


if __name__ == "__main__":
    main()
