#!/usr/bin/env python3
"""Writes src/core/unicode_tables.hpp: the character classes the engine asks
of Unicode, as sorted range tables read from the Unicode Character Database.

    python3 tools/gen_unicode_tables.py [UCD_DIR] [OUTPUT]

UCD_DIR holds UnicodeData.txt, PropList.txt and DerivedCoreProperties.txt
(Debian's unicode-data package puts them in /usr/share/unicode, the default);
OUTPUT defaults to src/core/unicode_tables.hpp beside this script. With
--check, nothing is written: the exit status says whether OUTPUT is what the
script would write.

Each class is a list of boundaries: the first code point of each range, then
the one after its last. A code point is in the class when an odd number of
boundaries are at or below it (src/core/unicode_classes.hpp).
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_UCD = "/usr/share/unicode"
DEFAULT_OUTPUT = ROOT / "src" / "core" / "unicode_tables.hpp"
MAX_CODE_POINT = 0x10FFFF


def version_of(path: Path) -> str:
    """The version in a UCD file's first line, "# PropList-15.0.0.txt"."""
    with path.open(encoding="utf-8") as f:
        first = f.readline()
    m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", first)
    if m is None:
        sys.exit(f"{path}: no version in its first line: {first.strip()!r}")
    return m.group(1)


def general_categories(path: Path) -> list[str]:
    """The general category of every code point; "Cn" where UnicodeData.txt
    lists none. A "<..., First>" line and its "<..., Last>" line give a range."""
    gc = ["Cn"] * (MAX_CODE_POINT + 1)
    first: int | None = None
    with path.open(encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if len(fields) < 3:
                continue
            cp, name, category = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                if first is None:
                    sys.exit(f"{path}: {name} without its First line")
                for c in range(first, cp + 1):
                    gc[c] = category
                first = None
                continue
            gc[cp] = category
    return gc


def binary_property(path: Path, name: str) -> set[int]:
    """The code points a property file lists under `name`."""
    points: set[int] = set()
    with path.open(encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            span, prop = (s.strip() for s in data.split(";")[:2])
            if prop != name:
                continue
            lo, _, hi = span.partition("..")
            points.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    if not points:
        sys.exit(f"{path}: no code point has {name}")
    return points


def boundaries(points: set[int]) -> list[int]:
    """Sorted boundaries of the maximal ranges of `points`."""
    out: list[int] = []
    for c in sorted(points):
        if out and out[-1] == c:
            out[-1] = c + 1
        else:
            out += [c, c + 1]
    return out


def classes(ucd: Path) -> tuple[str, list[tuple[str, str, set[int]]]]:
    for name in ("UnicodeData.txt", "PropList.txt", "DerivedCoreProperties.txt"):
        if not (ucd / name).is_file():
            sys.exit(f"{ucd}: no {name} (on Debian, the package unicode-data installs it)")
    versions = {version_of(ucd / n) for n in ("PropList.txt", "DerivedCoreProperties.txt")}
    if len(versions) != 1:
        sys.exit(f"{ucd}: the files are of different versions: {sorted(versions)}")
    gc = general_categories(ucd / "UnicodeData.txt")

    def category(*names: str) -> set[int]:
        return {c for c, g in enumerate(gc) if g in names}

    white_space = binary_property(ucd / "PropList.txt", "White_Space")
    alphabetic = binary_property(ucd / "DerivedCoreProperties.txt", "Alphabetic")
    grapheme_extend = binary_property(ucd / "DerivedCoreProperties.txt", "Grapheme_Extend")
    nd = category("Nd")
    word = alphabetic | category("Mn", "Mc", "Me") | nd | category("Pc") | {0x200C, 0x200D}
    other_or_separator = category("Cc", "Cf", "Cs", "Co", "Cn", "Zs", "Zl", "Zp")
    return versions.pop(), [
        ("kWhiteSpace", "White_Space (PropList.txt).", white_space),
        ("kDecimalDigit", "General category Nd: the decimal digits of every script.", nd),
        ("kWord", "Word characters as regular expressions know them: Alphabetic, marks (Mn, Mc,\n"
         "// Me), Nd, Pc and the two join controls U+200C and U+200D.", word),
        ("kOtherOrSeparator", "General categories C and Z: controls, format characters, surrogates,\n"
         "// private use, unassigned code points, and the space, line and paragraph\n// separators.",
         other_or_separator),
        ("kGraphemeExtend", "Grapheme_Extend (DerivedCoreProperties.txt).", grapheme_extend),
    ]


def render(version: str, tables: list[tuple[str, str, set[int]]]) -> str:
    out = [
        f"// Unicode {version} character classes, generated from the Unicode Character Database by",
        "//   python3 tools/gen_unicode_tables.py /usr/share/unicode src/core/unicode_tables.hpp",
        "// Do not edit: run the command again. Each table lists boundaries: the first code",
        "// point of each range, then the one after its last (see unicode_classes.hpp).",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace vaskel::unicode::tables {",
        "",
        f'inline constexpr const char* kVersion = "{version}";',
    ]
    for name, doc, points in tables:
        bounds = boundaries(points)
        out += ["", f"// {doc}", f"// {len(points)} code points in {len(bounds) // 2} ranges.",
                f"inline constexpr std::uint32_t {name}[] = {{"]
        cells = [f"0x{b:X}," for b in bounds]
        line = " "
        for cell in cells:
            if len(line) + 1 + len(cell) > 100:
                out.append(line)
                line = " "
            line += " " + cell
        out += [line, "};"]
    out += ["", "}  // namespace vaskel::unicode::tables", ""]
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("ucd", nargs="?", default=DEFAULT_UCD, help="directory of the UCD files")
    parser.add_argument("output", nargs="?", default=str(DEFAULT_OUTPUT), help="header to write")
    parser.add_argument("--check", action="store_true", help="only say whether OUTPUT is up to date")
    args = parser.parse_args()
    text = render(*classes(Path(args.ucd)))
    output = Path(args.output)
    if args.check:
        current = output.read_text(encoding="utf-8") if output.exists() else None
        if current != text:
            print(f"{output} is not what {Path(__file__).name} generates from {args.ucd}: run it again",
                  file=sys.stderr)
            return 1
        return 0
    output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
