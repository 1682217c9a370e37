#!/usr/bin/python3
"""The conversion written with vobject, a general vCard library (Debian
package python3-vobject), the way a user without brevimo would write it: the
same seven columns, the first card of every formatted name kept, rows in byte
order of the formatted name.  bench/modes.sh times it beside the run modes.

usage: peer_vobject.py INPUT.vcf OUTPUT.csv
"""
import csv
import sys

import vobject


def text(card, name):
    child = getattr(card, name, None)
    if child is None:
        return ""
    value = child.value
    if isinstance(value, list):
        value = ",".join(value)
    return str(value)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    kept = {}
    with open(src, encoding="utf-8", errors="replace") as f:
        for card in vobject.readComponents(f, ignoreUnreadable=True):
            fn = text(card, "fn")
            if fn in kept:
                continue
            n = getattr(card, "n", None)
            if n is not None:
                v = n.value
                name = " ".join([str(v.family), str(v.given), str(v.additional), str(v.prefix), str(v.suffix)])
            else:
                name = "    "
            tels = "|".join(str(t.value) for t in card.contents.get("tel", []))
            kept[fn] = [name, fn, tels, text(card, "email"), text(card, "categories"),
                        text(card, "org"), text(card, "title")]
    with open(dst, "w", newline="", encoding="utf-8") as out:
        w = csv.writer(out, lineterminator="\n")
        for key in sorted(kept, key=lambda k: k.encode("utf-8")):
            w.writerow(kept[key])


if __name__ == "__main__":
    main()
