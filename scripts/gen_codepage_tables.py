#!/usr/bin/env python3
"""Generates source/runtime/cdp/codepage_tables.cpp from the formats dossier.

Usage: gen_codepage_tables.py FORMATS_DIR OUTPUT_CPP

Inputs: FORMATS_DIR/codepages/<id>.tsv (the measured case, flag, Unicode and rank tables, which
win where they differ from the computed appendix) and FORMATS_DIR/codepages.md (descriptions,
accent modes and the weight and tie-break grids of the interleaved code page, whose measured
ranks fold the tie-break in).
"""
import re
import sys
import unicodedata

IDS = ["UTF8", "DE850", "DEISO", "DEWIN", "ELWIN", "ESWIN", "HR852", "HU852", "HUWIN", "HUISO",
       "IT437", "IT850", "PL852", "PLWIN", "PT850", "PTISO", "RU866", "RUKOI8", "RU1251", "SL852",
       "SLISO", "SLWIN", "SV850", "SVWIN", "UA866", "UAKOI8", "UA1251", "EN"]
BINARY = {"UTF8", "RU866", "RU1251", "EN"}


def read_tsv(path):
    rows = []
    for line in open(path, encoding="utf-8"):
        if line.startswith("#") or line.startswith("byte"):
            continue
        f = line.rstrip("\n").split("\t")
        rows.append(dict(byte=int(f[0]), upper=int(f[1]), lower=int(f[2]), uni=int(f[3], 16),
                         rank=int(f[4]), alpha=int(f[5]), digit=int(f[6]), isup=int(f[7]),
                         islo=int(f[8])))
    assert [r["byte"] for r in rows] == list(range(256)), path
    return rows


def read_md(path):
    text = open(path, encoding="utf-8").read()
    info = {}
    for m in re.finditer(r"^\| (\w+) \| ([^|]+) \| ([^|]+) \| ([^|]+) \| ([^|]+) \|", text, re.M):
        if m.group(1) in IDS:
            info[m.group(1)] = dict(desc=m.group(2).strip(), table=m.group(3).strip(),
                                    accent=m.group(4).strip())
    grids = {}
    for sec in re.split(r"^### ", text, flags=re.M)[1:]:
        name = sec.split("\n", 1)[0].strip()
        blocks = re.findall(r"```\n(.*?)```", sec, re.S)
        tables = []
        for b in blocks:
            vals = []
            for line in b.strip().split("\n"):
                vals += [int(x, 16) for x in line.split(":", 1)[1].split()]
            assert len(vals) == 256
            tables.append(vals)
        grids[name] = tables
    info["EN"] = dict(desc="English CP-437", table="CP437", accent="none")
    return info, grids


def arr(name, ctype, values):
    lines = []
    for i in range(0, len(values), 16):
        lines.append("    " + ", ".join("0x%02X" % v if ctype == "uint8_t" else "0x%04X" % v
                                         for v in values[i:i + 16]) + ",")
    return "constexpr std::array<%s, %d> %s = {{\n%s\n}};\n" % (ctype, len(values), name,
                                                                "\n".join(lines))


def decomposition():
    out = []
    extra = {"Ø": "O", "ø": "o", "Ł": "L", "ł": "l", "Đ": "D", "đ": "d", "Ħ": "H", "ħ": "h",
             "Ŧ": "T", "ŧ": "t"}
    for cp in range(0xC0, 0x1EFA):
        ch = chr(cp)
        base = 0
        if ch in extra:
            base = ord(extra[ch])
        else:
            d = unicodedata.normalize("NFD", ch)
            if len(d) > 1 and d[0].isascii() and d[0].isalpha():
                base = ord(d[0])
        out.append(base)
    return out


def main():
    fmt, out_path = sys.argv[1], sys.argv[2]
    info, grids = read_md(fmt + "/codepages.md")
    body = []
    tables = {}  # unicode tuple -> index
    shared = {}  # (kind, values) -> array name
    entries = []
    for cid in IDS:
        low = cid.lower()
        if cid == "UTF8":
            rows = read_tsv(fmt + "/codepages/en.tsv")
        else:
            rows = read_tsv(fmt + "/codepages/%s.tsv" % low)
        upper = [r["upper"] for r in rows]
        lower = [r["lower"] for r in rows]
        flags = [(r["alpha"] << 0) | (r["digit"] << 1) | (r["isup"] << 2) | (r["islo"] << 3)
                 for r in rows]
        uni = [r["uni"] for r in rows]
        # Control bytes have no Unicode value, so translation leaves them alone; the
        # measured table shows them as the code point equal to the byte.
        for b in range(1, 0x20):
            uni[b] = 0
        if info[cid]["table"] == "Windows-1252":
            for b in (0x81, 0x8D, 0x8F, 0x90, 0x9D):
                uni[b] = 0
        if cid == "UTF8":
            for b in range(128, 256):
                upper[b] = lower[b] = b
                flags[b] = 0
            uni = list(range(128)) + [0] * 128
            for b in range(1, 0x20):
                uni[b] = 0
        weight = tiebreak = None
        if cid not in BINARY:
            if cid == "SVWIN":
                weight, tiebreak = grids[cid][0], grids[cid][1]
                order = sorted(range(256), key=lambda b: (weight[b], tiebreak[b]))
                assert order == sorted(range(256), key=lambda b: rows[b]["rank"]), cid
            else:
                weight = [r["rank"] for r in rows]
                assert max(weight) < 256
                if cid in grids and grids[cid]:
                    g = grids[cid][0]
                    same = all((g[a] < g[b]) == (weight[a] < weight[b]) and
                               (g[a] == g[b]) == (weight[a] == weight[b])
                               for a in range(256) for b in range(256))
                    if not same:
                        print("note: %s measured ranks differ from computed weights" % cid,
                              file=sys.stderr)
        key = tuple(uni)
        if key not in tables:
            tables[key] = len(tables)
            body.append(arr("kUnicode%d" % tables[key], "uint16_t", uni))

        def emit(kind, values):
            # Identical tables are emitted once and shared.
            k = (kind, tuple(values))
            if k not in shared:
                shared[k] = "k%s%s" % (kind, cid)
                body.append(arr(shared[k], "uint8_t", values))
            return shared[k] + ".data()"

        names = [emit("Upper", upper), emit("Lower", lower), emit("Flags", flags),
                 emit("Weight", weight) if weight else "nullptr",
                 emit("TieBreak", tiebreak) if tiebreak else "nullptr"]
        latin = all(uni[0x41 + i] == 0x41 + i for i in range(26))
        accent = {"equal": "kEqual", "interleaved": "kInterleaved"}.get(info[cid]["accent"],
                                                                        "kNone")
        entries.append(
            "    {\"%s\", \"%s\", %s, %s, %s,\n"
            "     kUnicode%d.data(), %s, %s, AccentMode::%s, %d, %s, %s},\n" %
            (cid, info[cid]["desc"], names[0], names[1], names[2], tables[key],
             names[3], names[4], accent, tables[key],
             "true" if latin else "false", "true" if cid == "UTF8" else "false"))
    dec = decomposition()
    with open(out_path, "w", encoding="utf-8") as o:
        o.write("// Generated by scripts/gen_codepage_tables.py from the formats dossier's code page\n"
                "// tables; do not edit by hand.\n\n"
                "#include <array>\n#include <cstdint>\n\n#include \"runtime/cdp/codepage.h\"\n\n"
                "namespace rilo::runtime::cdp::detail {\nnamespace {\n\n")
        o.write("\n".join(body))
        o.write("\n} // namespace\n\n")
        o.write(arr("kLatinBase", "uint8_t", dec).replace("constexpr", "extern const", 1)
                .replace("extern const std::array<uint8_t, %d> kLatinBase =" % len(dec),
                         "extern const std::array<uint8_t, kLatinBaseCount> kLatinBase ="))
        o.write("\nextern const std::array<Codepage, kCodepageCount> kCodepages = {{\n")
        o.write("".join(entries))
        o.write("}};\n\n} // namespace rilo::runtime::cdp::detail\n")
    print("latin base count %d (first U+00C0)" % len(dec), file=sys.stderr)


main()
