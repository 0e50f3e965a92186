#!/usr/bin/env python3
"""Generates the engine's compiled Unicode tables from the Unicode Character Database.

Input: the UCD 15.0 files of Debian's `unicode-data` package (/usr/share/unicode), lifted to
Unicode 15.1 by adding the characters 15.1 assigned (it changed no property of older ones).
Output: engine/tokenizers/unicode_data.{h,cpp} (category flags, case maps, first code point of NFD),
engine/text/nfkd_data.{h,cpp} (NFKD expansions, known canonical decompositions) and
engine/text/nfc_data.{h,cpp} (combining classes, quick-check values, canonical decompositions and
the canonical composition pairs, for NFC).

Usage: python3 tools/unicode/generate_unicode_tables.py [--ucd DIR] [--out DIR]
Needs nothing beyond the standard library; CI builds the committed output.
"""

import argparse
import os
import re
import sys

MAX_CP = 0x110000

# Characters first assigned in Unicode 15.1: CJK Unified Ideographs Extension I, one CJK stroke
# and four ideographic description characters. None has a decomposition or a case mapping.
UNICODE_15_1_ADDITIONS = [
    (0x2EBF0, 0x2EE5D, "Lo"),
    (0x31EF, 0x31EF, "So"),
    (0x2FFC, 0x2FFF, "So"),
]

CATEGORY_BITS = {
    "Cn": 0x0001,
    "Nd": 0x0002, "Nl": 0x0002, "No": 0x0002,
    "Lu": 0x0004, "Ll": 0x0004, "Lt": 0x0004, "Lm": 0x0004, "Lo": 0x0004,
    "Zs": 0x0008, "Zl": 0x0008, "Zp": 0x0008,
    "Mn": 0x0010, "Mc": 0x0010, "Me": 0x0010,
    "Pc": 0x0020, "Pd": 0x0020, "Ps": 0x0020, "Pe": 0x0020, "Pi": 0x0020, "Pf": 0x0020, "Po": 0x0020,
    "Sm": 0x0040, "Sc": 0x0040, "Sk": 0x0040, "So": 0x0040,
    "Cc": 0x0080, "Cf": 0x0080, "Cs": 0x0080, "Co": 0x0080,
}

# Code points of the small table of canonical decompositions for common accented Latin, Greek and
# Cyrillic letters, in table order; their parts come from the database below.
KNOWN_DECOMPOSITION_RANGES = [
    (0x00C0, 0x00C5), (0x00C7, 0x00CF), (0x00D1, 0x00D6), (0x00D9, 0x00DD), (0x00E0, 0x00E5),
    (0x00E7, 0x00EF), (0x00F1, 0x00F6), (0x00F9, 0x00FD), (0x00FF, 0x0107), (0x010C, 0x010F),
    (0x0112, 0x0113), (0x0116, 0x011B), (0x011E, 0x011F), (0x0122, 0x0123), (0x012A, 0x012B),
    (0x012E, 0x0130), (0x0136, 0x0137), (0x0139, 0x013E), (0x0143, 0x0148), (0x0150, 0x0151),
    (0x0154, 0x0155), (0x0158, 0x015B), (0x015E, 0x0161), (0x0164, 0x0165), (0x016A, 0x016B),
    (0x016E, 0x0173), (0x0178, 0x017E), (0x0218, 0x021B), (0x0386, 0x0386), (0x0388, 0x038A),
    (0x038C, 0x038C), (0x038E, 0x0390), (0x03AA, 0x03B0), (0x03CA, 0x03CE), (0x0401, 0x0401),
    (0x0407, 0x0407), (0x040E, 0x040E), (0x0419, 0x0419), (0x0439, 0x0439), (0x0451, 0x0451),
    (0x0457, 0x0457), (0x045E, 0x045E),
]

# Hangul syllable arithmetic (Unicode chapter 3.12).
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
N_COUNT = V_COUNT * T_COUNT
S_COUNT = L_COUNT * N_COUNT


class Database:
    def __init__(self, ucd_dir):
        self.category = ["Cn"] * MAX_CP
        self.ccc = [0] * MAX_CP
        self.decomposition = {}  # cp -> (is_compat, [cps])
        self.lower = {}
        self.upper = {}
        self._read_unicode_data(os.path.join(ucd_dir, "UnicodeData.txt"))
        for first, last, cat in UNICODE_15_1_ADDITIONS:
            for cp in range(first, last + 1):
                if self.category[cp] != "Cn":
                    sys.exit(f"U+{cp:04X} is already assigned: the input is not Unicode 15.0")
                self.category[cp] = cat
        self.whitespace = self._read_property(os.path.join(ucd_dir, "PropList.txt"), "White_Space")
        self.composition_exclusions = set(self._read_code_points(os.path.join(ucd_dir, "CompositionExclusions.txt")))
        normalization_props = os.path.join(ucd_dir, "DerivedNormalizationProps.txt")
        self.derived_full_exclusion = set(self._read_property(normalization_props, "Full_Composition_Exclusion"))
        self.derived_nfc_qc = self._read_values(normalization_props, "NFC_QC")

    def _read_unicode_data(self, path):
        range_start = None
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.rstrip("\n").split(";")
                cp = int(fields[0], 16)
                name, cat = fields[1], fields[2]
                if name.endswith(", First>"):
                    range_start = cp
                    continue
                first = range_start if name.endswith(", Last>") else cp
                range_start = None
                for c in range(first, cp + 1):
                    self.category[c] = cat
                    self.ccc[c] = int(fields[3])
                if fields[5]:
                    parts = fields[5].split()
                    compat = parts[0].startswith("<")
                    if compat:
                        parts = parts[1:]
                    self.decomposition[cp] = (compat, [int(p, 16) for p in parts])
                if fields[12] and int(fields[12], 16) != cp:
                    self.upper[cp] = int(fields[12], 16)
                if fields[13] and int(fields[13], 16) != cp:
                    self.lower[cp] = int(fields[13], 16)

    @staticmethod
    def _read_lines(path):
        """The fields of every line of a database file, comments stripped; the first field is
        a code point or a range of them (first..last)."""
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = [x.strip() for x in line.split("#")[0].split(";")]
                if not fields[0]:
                    continue
                first, _, last = fields[0].partition("..")
                yield range(int(first, 16), int(last or first, 16) + 1), fields[1:]

    @classmethod
    def _read_property(cls, path, prop):
        """A binary property (two fields: range; property)."""
        cps = []
        for cps_of_line, rest in cls._read_lines(path):
            if rest == [prop]:
                cps.extend(cps_of_line)
        return sorted(cps)

    @classmethod
    def _read_code_points(cls, path):
        """Code points and ranges listed one per line."""
        return [cp for cps_of_line, _ in cls._read_lines(path) for cp in cps_of_line]

    @classmethod
    def _read_values(cls, path, prop):
        """The code points of a property with values (range; property; value) and their values."""
        return {cp: rest[1] for cps_of_line, rest in cls._read_lines(path)
                if len(rest) == 2 and rest[0] == prop for cp in cps_of_line}

    def decompose(self, cp, compat):
        """Full (recursive) canonical or compatibility decomposition, without reordering."""
        if S_BASE <= cp < S_BASE + S_COUNT:
            s = cp - S_BASE
            out = [L_BASE + s // N_COUNT, V_BASE + (s % N_COUNT) // T_COUNT]
            if s % T_COUNT:
                out.append(T_BASE + s % T_COUNT)
            return out
        entry = self.decomposition.get(cp)
        if entry is None or (entry[0] and not compat):
            return [cp]
        out = []
        for part in entry[1]:
            out.extend(self.decompose(part, compat))
        return out

    def canonical_order(self, cps):
        """Canonical ordering: a stable sort of each run of non-starters by combining class."""
        out = list(cps)
        i = 0
        while i < len(out):
            if self.ccc[out[i]] == 0:
                i += 1
                continue
            j = i
            while j < len(out) and self.ccc[out[j]] != 0:
                j += 1
            out[i:j] = sorted(out[i:j], key=lambda c: self.ccc[c])
            i = j
        return out

    def has_canonical_decomposition(self, cp):
        if S_BASE <= cp < S_BASE + S_COUNT:
            return True
        entry = self.decomposition.get(cp)
        return entry is not None and not entry[0]


def flag_ranges(db):
    rows = []
    for cp in range(MAX_CP):
        bits = CATEGORY_BITS[db.category[cp]]
        if not rows or rows[-1][1] != bits:
            rows.append((cp, bits))
    rows.append((MAX_CP, 0))
    return rows


def nfd_ranges(db):
    rows = [(0, 0, 0)]
    for cp in range(1, MAX_CP):
        if not db.has_canonical_decomposition(cp):
            continue
        first = db.decompose(cp, compat=False)[0]
        last = rows[-1]
        if last[1] + 1 == cp and last[2] == first and last != (0, 0, 0):
            rows[-1] = (last[0], cp, first)
        else:
            rows.append((cp, cp, first))
    return rows


def nfkd_rows(db):
    rows, pool = [], []
    for cp in range(MAX_CP):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        expansion = db.canonical_order(db.decompose(cp, compat=True))
        if expansion != [cp]:
            rows.append((cp, len(pool), len(expansion)))
            pool.extend(expansion)
    return rows, pool


def known_decompositions(db):
    rows = []
    for first, last in KNOWN_DECOMPOSITION_RANGES:
        for cp in range(first, last + 1):
            parts = db.canonical_order(db.decompose(cp, compat=False))
            if not 2 <= len(parts) <= 3:
                sys.exit(f"U+{cp:04X} has no two- or three-part canonical decomposition")
            rows.append((cp, parts[0], parts[1], parts[2] if len(parts) == 3 else 0))
    return rows


NFC_BLOCK = 128  # code points per block of the two-stage property table

# Property bits of the two-stage table, beside the combining class in the low byte.
NFC_MAYBE = 0x100      # NFC_QC=Maybe: may compose with what precedes it
NFC_NO = 0x200         # NFC_QC=No: never occurs in NFC
NFC_NO_BOUNDARY = 0x400  # normalisation may change text across the point before it


def nfc_tables(db):
    """Composition pairs, full canonical decompositions and per-code-point NFC properties.

    The pairs are the two-part canonical decompositions whose composite is not fully excluded
    (listed exclusions, singletons and decompositions that start with a non-starter); Hangul
    syllables follow from arithmetic and are left out of both lists. The quick-check values are
    derived here and must equal the database's own NFC_QC and Full_Composition_Exclusion."""
    canonical = {cp: parts for cp, (compat, parts) in db.decomposition.items() if not compat}
    full_exclusion = set(db.composition_exclusions)
    for cp, parts in canonical.items():
        if len(parts) == 1 or db.ccc[cp] != 0 or db.ccc[parts[0]] != 0:
            full_exclusion.add(cp)
    if full_exclusion != db.derived_full_exclusion:
        sys.exit("derived Full_Composition_Exclusion differs from DerivedNormalizationProps.txt")
    pairs = sorted((parts[0], parts[1], cp) for cp, parts in canonical.items()
                   if len(parts) == 2 and cp not in full_exclusion)
    seconds = {second for _, second, _ in pairs}
    seconds.update(range(V_BASE, V_BASE + V_COUNT))
    seconds.update(range(T_BASE + 1, T_BASE + T_COUNT))
    quick_check = {cp: "N" for cp in full_exclusion}
    quick_check.update({cp: "M" for cp in seconds})
    if quick_check != db.derived_nfc_qc:
        sys.exit("derived NFC_QC differs from DerivedNormalizationProps.txt")

    decompositions, pool = [], []
    for cp in sorted(canonical):
        parts = db.canonical_order(db.decompose(cp, compat=False))
        decompositions.append((cp, len(pool), len(parts)))
        pool.extend(parts)

    properties = [0] * MAX_CP
    for cp in range(MAX_CP):
        value = db.ccc[cp]
        qc = quick_check.get(cp)
        if qc == "M":
            value |= NFC_MAYBE
        elif qc == "N":
            value |= NFC_NO
        first = db.decompose(cp, compat=False)[0]
        if value != 0 or db.ccc[first] != 0 or first in seconds:
            value |= NFC_NO_BOUNDARY
        properties[cp] = value
    blocks, stage1 = [], []
    index_of = {}
    for start in range(0, MAX_CP, NFC_BLOCK):
        block = tuple(properties[start:start + NFC_BLOCK])
        if block not in index_of:
            index_of[block] = len(blocks)
            blocks.append(block)
        stage1.append(index_of[block])
    return pairs, decompositions, pool, stage1, blocks


HEADER_NOTE = ("// Generated by tools/unicode/generate_unicode_tables.py from the Unicode Character\n"
               "// Database 15.1.0. Do not edit: change the generator and run it again.\n")


def hex_cp(v):
    return f"0x{v:X}"


def write_rows(out, items, per_line):
    for i in range(0, len(items), per_line):
        out.append("    " + " ".join(items[i:i + per_line]))


def write_unicode_data(out_dir, flags, lower, upper, nfd, whitespace):
    h = [HEADER_NOTE, "#pragma once", "", "#include <cstddef>", "#include <cstdint>",
         "#include <unordered_set>", "",
         "// One run of code points with the same category flags, up to the next row's first code point.",
         "struct UnicodeRangeFlags {", "    uint32_t first;", "    uint16_t flags;", "};", "",
         "// Simple case mapping of one code point.",
         "struct UnicodeCasePair {", "    uint32_t from;", "    uint32_t to;", "};", "",
         "// Code points first..last whose full canonical decomposition starts with nfd.",
         "struct UnicodeRangeNfd {", "    uint32_t first;", "    uint32_t last;", "    uint32_t nfd;", "};", "",
         f"inline constexpr std::size_t unicode_ranges_flags_count = {len(flags)};",
         f"inline constexpr std::size_t unicode_whitespace_count = {len(whitespace)};",
         f"inline constexpr std::size_t unicode_map_lowercase_count = {len(lower)};",
         f"inline constexpr std::size_t unicode_map_uppercase_count = {len(upper)};",
         f"inline constexpr std::size_t unicode_ranges_nfd_count = {len(nfd)};", "",
         "// Sorted by first code point; the last row is the sentinel {0x110000, 0}.",
         "extern const UnicodeRangeFlags unicode_ranges_flags[unicode_ranges_flags_count];",
         "// The White_Space property, as a list and as the hash set lookups use.",
         "extern const uint32_t unicode_whitespace_cpts[unicode_whitespace_count];",
         "extern const std::unordered_set<uint32_t> unicode_set_whitespace;",
         "// Sorted by from.",
         "extern const UnicodeCasePair unicode_map_lowercase[unicode_map_lowercase_count];",
         "extern const UnicodeCasePair unicode_map_uppercase[unicode_map_uppercase_count];",
         "// Sorted, non-overlapping; starts with {0, 0, 0}.",
         "extern const UnicodeRangeNfd unicode_ranges_nfd[unicode_ranges_nfd_count];", ""]
    c = [HEADER_NOTE, '#include "engine/tokenizers/unicode_data.h"', "",
         "const UnicodeRangeFlags unicode_ranges_flags[unicode_ranges_flags_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, 0x{b:X}}}," for a, b in flags], 8)
    c += ["};", "", "const uint32_t unicode_whitespace_cpts[unicode_whitespace_count] = {"]
    write_rows(c, [f"{hex_cp(a)}," for a in whitespace], 10)
    c += ["};", "",
          "const std::unordered_set<uint32_t> unicode_set_whitespace(",
          "    std::begin(unicode_whitespace_cpts), std::end(unicode_whitespace_cpts));", "",
          "const UnicodeCasePair unicode_map_lowercase[unicode_map_lowercase_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, {hex_cp(b)}}}," for a, b in lower], 8)
    c += ["};", "", "const UnicodeCasePair unicode_map_uppercase[unicode_map_uppercase_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, {hex_cp(b)}}}," for a, b in upper], 8)
    c += ["};", "", "const UnicodeRangeNfd unicode_ranges_nfd[unicode_ranges_nfd_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, {hex_cp(b)}, {hex_cp(n)}}}," for a, b, n in nfd], 6)
    c += ["};", ""]
    c.insert(2, "#include <iterator>")
    write_file(os.path.join(out_dir, "unicode_data.h"), h)
    write_file(os.path.join(out_dir, "unicode_data.cpp"), c)


def write_nfkd_data(out_dir, rows, pool, known):
    # Hangul syllables are two thirds of the rows and most of the pool; the compiled tables hold them
    # like any other row, but the source lists only the other rows and lets the compiler add them.
    listed_rows, listed_pool = [], []
    for cp, off, n in rows:
        if not S_BASE <= cp < S_BASE + S_COUNT:
            listed_rows.append((cp, n))
            listed_pool.extend(pool[off:off + n])
    h = [HEADER_NOTE, "#pragma once", "", "#include <array>", "#include <cstddef>", "#include <cstdint>", "",
         "namespace engine::text {", "",
         "// One code point whose NFKD form differs from itself: nfkd_pool[offset, offset + count).",
         "struct NfkdRow {", "    uint32_t codepoint;", "    uint32_t offset;", "    uint16_t count;",
         "    uint16_t reserved;", "};", "",
         "// A code point and its canonical decomposition; part3 is 0 for two parts.",
         "struct KnownDecomposition {", "    uint32_t codepoint;", "    uint32_t part1;", "    uint32_t part2;",
         "    uint32_t part3;", "};", "",
         f"inline constexpr std::size_t nfkd_row_count = {len(rows)};",
         f"inline constexpr std::size_t nfkd_pool_size = {len(pool)};",
         f"inline constexpr std::size_t known_decomposition_count = {len(known)};", "",
         "// Sorted by code point; row k's expansion follows row k-1's in the pool.",
         "extern const std::array<NfkdRow, nfkd_row_count> nfkd_rows;",
         "extern const std::array<uint32_t, nfkd_pool_size> nfkd_pool;",
         "extern const KnownDecomposition known_decompositions[known_decomposition_count];", "",
         "}  // namespace engine::text", ""]
    c = [HEADER_NOTE, '#include "engine/text/nfkd_data.h"', "", "namespace engine::text {", "namespace {", "",
         "struct ListedRow {", "    uint32_t codepoint;", "    uint16_t count;", "};", "",
         "// Every row except the Hangul syllables, with their expansions in row order.",
         "constexpr ListedRow listed_rows[] = {"]
    write_rows(c, [f"{{0x{cp:X},{n}}}," for cp, n in listed_rows], 10)
    c += ["};", "", "constexpr uint32_t listed_pool[] = {"]
    write_rows(c, [f"0x{v:X}," for v in listed_pool], 14)
    c += ["};", "",
          f"constexpr uint32_t hangul_first = 0x{S_BASE:X};",
          f"constexpr uint32_t hangul_count = {S_COUNT};",
          "",
          "struct Tables {",
          "    std::array<NfkdRow, nfkd_row_count> rows{};",
          "    std::array<uint32_t, nfkd_pool_size> pool{};",
          "};",
          "",
          "// Merges the listed rows with the syllables' jamo, which follow from Hangul arithmetic.",
          "constexpr Tables build_tables() {",
          "    Tables t;",
          "    std::size_t row = 0, pool = 0, listed = 0, listed_offset = 0;",
          "    auto take_listed = [&] {",
          "        const ListedRow& r = listed_rows[listed++];",
          "        t.rows[row++] = NfkdRow{r.codepoint, static_cast<uint32_t>(pool), r.count, 0};",
          "        for (uint16_t i = 0; i < r.count; ++i) t.pool[pool++] = listed_pool[listed_offset++];",
          "    };",
          "    while (listed < std::size(listed_rows) && listed_rows[listed].codepoint < hangul_first) take_listed();",
          "    for (uint32_t s = 0; s < hangul_count; ++s) {",
          f"        const uint32_t t_index = s % {T_COUNT};",
          "        const uint16_t count = t_index == 0 ? 2 : 3;",
          "        t.rows[row++] = NfkdRow{hangul_first + s, static_cast<uint32_t>(pool), count, 0};",
          f"        t.pool[pool++] = 0x{L_BASE:X} + s / {N_COUNT};",
          f"        t.pool[pool++] = 0x{V_BASE:X} + (s % {N_COUNT}) / {T_COUNT};",
          f"        if (t_index != 0) t.pool[pool++] = 0x{T_BASE:X} + t_index;",
          "    }",
          "    while (listed < std::size(listed_rows)) take_listed();",
          "    if (row != nfkd_row_count || pool != nfkd_pool_size || listed_offset != std::size(listed_pool)) {",
          "        throw \"NFKD table sizes do not add up\";  // not a constant expression: fails the build",
          "    }",
          "    return t;",
          "}",
          "",
          "constexpr Tables tables = build_tables();",
          "",
          "}  // namespace",
          "",
          "constinit const std::array<NfkdRow, nfkd_row_count> nfkd_rows = tables.rows;",
          "constinit const std::array<uint32_t, nfkd_pool_size> nfkd_pool = tables.pool;",
          "",
          "const KnownDecomposition known_decompositions[known_decomposition_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, {hex_cp(b)}, {hex_cp(x)}, {hex_cp(y)}}}," for a, b, x, y in known], 3)
    c += ["};", "", "}  // namespace engine::text", ""]
    write_file(os.path.join(out_dir, "nfkd_data.h"), h)
    write_file(os.path.join(out_dir, "nfkd_data.cpp"), c)


def write_nfc_data(out_dir, pairs, decompositions, pool, stage1, blocks):
    h = [HEADER_NOTE, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
         "namespace engine::text {", "",
         "// Two-stage table of per-code-point properties: nfc_property_blocks[nfc_property_stage1[cp / block]",
         "// * block + cp % block] holds the canonical combining class in the low byte and the flags below.",
         f"inline constexpr uint32_t nfc_property_block = {NFC_BLOCK};",
         "// NFC_QC=Maybe: may compose with what precedes it.",
         f"inline constexpr uint16_t nfc_maybe = 0x{NFC_MAYBE:X};",
         "// NFC_QC=No: never occurs in NFC.",
         f"inline constexpr uint16_t nfc_no = 0x{NFC_NO:X};",
         "// Normalisation may change text across the point before this code point.",
         f"inline constexpr uint16_t nfc_no_boundary = 0x{NFC_NO_BOUNDARY:X};",
         "",
         "// A code point and its full canonical decomposition, nfc_decomposition_pool[offset, offset + count),",
         "// canonically ordered. Hangul syllables are left to arithmetic.",
         "struct NfcDecomposition {", "    uint32_t codepoint;", "    uint16_t offset;", "    uint16_t count;", "};",
         "",
         "// A primary composite and its two parts. Hangul syllables are left to arithmetic.",
         "struct NfcCompositionPair {", "    uint32_t first;", "    uint32_t second;", "    uint32_t composite;", "};",
         "",
         f"inline constexpr std::size_t nfc_property_stage1_count = {len(stage1)};",
         f"inline constexpr std::size_t nfc_property_block_count = {len(blocks)};",
         f"inline constexpr std::size_t nfc_decomposition_count = {len(decompositions)};",
         f"inline constexpr std::size_t nfc_decomposition_pool_size = {len(pool)};",
         f"inline constexpr std::size_t nfc_composition_pair_count = {len(pairs)};", "",
         "extern const uint8_t nfc_property_stage1[nfc_property_stage1_count];",
         "extern const uint16_t nfc_property_blocks[nfc_property_block_count * nfc_property_block];",
         "// Sorted by code point.",
         "extern const NfcDecomposition nfc_decompositions[nfc_decomposition_count];",
         "extern const uint32_t nfc_decomposition_pool[nfc_decomposition_pool_size];",
         "// Sorted by first, then second.",
         "extern const NfcCompositionPair nfc_composition_pairs[nfc_composition_pair_count];", "",
         "}  // namespace engine::text", ""]
    if len(blocks) > 256 or len(pool) > 0xFFFF:
        sys.exit("NFC tables outgrew their index types")
    c = [HEADER_NOTE, '#include "engine/text/nfc_data.h"', "", "namespace engine::text {", "",
         "const uint8_t nfc_property_stage1[nfc_property_stage1_count] = {"]
    write_rows(c, [f"{v}," for v in stage1], 24)
    c += ["};", "", "const uint16_t nfc_property_blocks[nfc_property_block_count * nfc_property_block] = {"]
    for block in blocks:
        write_rows(c, [f"0x{v:X}," for v in block], 16)
    c += ["};", "", "const NfcDecomposition nfc_decompositions[nfc_decomposition_count] = {"]
    write_rows(c, [f"{{{hex_cp(cp)}, {off}, {n}}}," for cp, off, n in decompositions], 6)
    c += ["};", "", "const uint32_t nfc_decomposition_pool[nfc_decomposition_pool_size] = {"]
    write_rows(c, [f"{hex_cp(v)}," for v in pool], 12)
    c += ["};", "", "const NfcCompositionPair nfc_composition_pairs[nfc_composition_pair_count] = {"]
    write_rows(c, [f"{{{hex_cp(a)}, {hex_cp(b)}, {hex_cp(x)}}}," for a, b, x in pairs], 5)
    c += ["};", "", "}  // namespace engine::text", ""]
    write_file(os.path.join(out_dir, "nfc_data.h"), h)
    write_file(os.path.join(out_dir, "nfc_data.cpp"), c)


def write_file(path, lines):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines))


def check_version(ucd_dir):
    with open(os.path.join(ucd_dir, "DerivedAge.txt"), encoding="utf-8") as f:
        head = f.readline()
    if not re.search(r"DerivedAge-15\.0\.0", head):
        sys.exit(f"expected the Unicode 15.0.0 database, found: {head.strip()}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "engine", "text"),
                        help="where nfkd_data.{h,cpp} and nfc_data.{h,cpp} go")
    parser.add_argument("--unicode-out", default=os.path.join(here, "..", "..", "engine", "tokenizers"),
                        help="where unicode_data.{h,cpp} go")
    args = parser.parse_args()
    check_version(args.ucd)
    db = Database(args.ucd)

    flags = flag_ranges(db)
    lower = sorted(db.lower.items())
    upper = sorted(db.upper.items())
    nfd = nfd_ranges(db)
    rows, pool = nfkd_rows(db)
    known = known_decompositions(db)
    pairs, decompositions, pool_nfc, stage1, blocks = nfc_tables(db)
    print(f"flags {len(flags)}, whitespace {len(db.whitespace)}, lower {len(lower)}, upper {len(upper)}, "
          f"nfd {len(nfd)}, nfkd {len(rows)} rows / {len(pool)} pool, known {len(known)}, "
          f"nfc {len(pairs)} pairs / {len(decompositions)} decompositions / {len(blocks)} property blocks")
    write_unicode_data(args.unicode_out, flags, lower, upper, nfd, db.whitespace)
    write_nfkd_data(args.out, rows, pool, known)
    write_nfc_data(args.out, pairs, decompositions, pool_nfc, stage1, blocks)


if __name__ == "__main__":
    main()
