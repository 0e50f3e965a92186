#!/usr/bin/python3
"""Writes reference fixtures for the engine/text tests from sources independent of the engine.

- tests/fixtures/text/unicode_reference.txt: from Python's own unicodedata module (its Unicode
  version is written into the file; the tests compare only code points assigned in it):
    "version X.Y.Z"
    "cat <first> <category>"   one line per maximal run of one general category (hex)
    "nfd <first> <last> <cp>"  runs of code points whose NFD differs and starts with <cp>
    "nfkd <cp> <cp>..."        every code point, except Hangul syllables, whose NFKD differs
- tests/fixtures/text/nfc_reference.txt: Normalization Form C as Python's unicodedata computes it
  (version line as above; only code points assigned in it occur), code points in hex:
    "pair <cp> <nfd...> = <nfc...>"  every code point with a canonical decomposition (Hangul
                                     syllables sampled), its NFD and the NFC of both
    "text <cp...> = <nfc...>"        texts in other forms: each combining mark after a + U+0301
                                     (ordering and blocking by combining class), jamo sequences,
                                     the lines of multilingual_corpus.txt decomposed, and a few more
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


def hex_cps(text):
    return " ".join(f"{ord(c):X}" for c in text)


# Texts not in NFC, or in NFC though they hold marks, beside the ones made from tables below.
NFC_TEXTS = [
    "e\u0301",                      # e + acute
    "Cafe\u0301 na\u0303o",         # two marks in words
    "a\u0323\u0302",                # dot below sorts before circumflex: ậ
    "a\u0302\u0323",                # the same in the other order
    "o\u031B\u0301\u0323",         # horn, acute, dot below: the horn and the dot compose first
    "A\u030A",                       # Å through the ring
    "\u212B",                        # ANGSTROM SIGN: a singleton, never kept
    "\u2126 \u212A",                # OHM and KELVIN SIGN
    "\u0344",                        # a mark that decomposes into two marks
    "\u0958\u0959",                 # excluded composites stay decomposed
    "\u0915\u093C",                 # ... and are not made
    "\u1100\u1161",                 # L V
    "\u1100\u1161\u11A8",          # L V T
    "\uAC00\u11A8",                 # LV T
    "\uAC01\u11A8",                 # LVT T: no second T
    "\u1100\u1100\u1161\u11A8\u11A8",
    "\u1161\u11A8",                 # V T without L
    "\u11A8",                        # T alone
    "\u1100\u1176",                 # an old vowel that composes with nothing
    "\u0B47\u0B3E\u0B47\u0B57",   # two starters composing (Oriya)
    "\u09C7\u09BE",                 # Bengali o
    "q\u0307\u0323",                # no precomposed q: marks only reordered
    "\u0301a",                       # a mark with nothing before it
    "a\u0308\u0301\u0301",         # the second acute is blocked by the first
    "a\u0301\u0308",                # the diaeresis is blocked by the acute
    "a\u0316\u0301",                # a lower class before the acute does not block it
    "\u1E9B\u0323",                 # long s with dot above and dot below
    "\u00C5\u0301",                 # composite followed by a mark
    "e\u0301\u0301\u0301\u0301\u0301",
    "\U0001D15E\U0001D165",         # a musical symbol made of two, excluded
    "\U000110A5\U000110BA",         # Kaithi: a composition outside the BMP
    "\u05D1\u05BC",                 # Hebrew: excluded presentation form stays apart
    "\u0626\u0654",                 # Arabic hamza above after yeh with hamza
    "\u0627\u0653\u0627\u0654\u0627\u0655",
    "\u3099\u304B\u3099\u30CF\u309A",  # kana voicing marks
    "\u0041\u030A\u0328",          # ogonek sorts before ring
    "\u1F00\u0345\u0301",          # Greek: iota subscript sorts last
    "\u03B1\u0313\u0301\u0345",
    "\u0CC6\u0CC2\u0CD5",          # Kannada: a three-part composite
    "\u0DD9\u0DCF\u0DCA",          # Sinhala
    "\u1025\u102E",                 # Myanmar
    "\U00011131\U00011127",         # Chakma
    "\u00E9t\u00E9",                # already NFC
    "\uAC00\uD7A3",
    "\U0001F600 \u4E2D\u6587",
]


def nfc_reference():
    out = [f"version {unicodedata.unidata_version}"]
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF or (is_hangul_syllable(cp) and (cp - 0xAC00) % 37 != 0 and cp != 0xD7A3):
            continue
        c = chr(cp)
        nfd = unicodedata.normalize("NFD", c)
        if nfd == c:
            continue
        nfc = unicodedata.normalize("NFC", c)
        if unicodedata.normalize("NFC", nfd) != nfc:
            raise SystemExit(f"U+{cp:04X}: NFC of its NFD differs from its NFC")
        out.append(f"pair {cp:X} {hex_cps(nfd)} = {hex_cps(nfc)}")
    texts = list(NFC_TEXTS)
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF or unicodedata.category(chr(cp)) == "Cn":
            continue
        if unicodedata.combining(chr(cp)):
            texts.append("a\u0301" + chr(cp))
    with open(os.path.join(FIXTURES, "multilingual_corpus.txt"), encoding="utf-8", newline="") as f:
        corpus = f.read()
    texts += [unicodedata.normalize("NFD", line) for line in corpus.split("\n") if line]
    for text in texts:
        out.append(f"text {hex_cps(text)} = {hex_cps(unicodedata.normalize('NFC', text))}")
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
    write("nfc_reference.txt", nfc_reference())
    write("word_split_digits1_reference.txt", word_split_reference())


if __name__ == "__main__":
    main()
