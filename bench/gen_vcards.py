#!/usr/bin/env python3
"""Writes a vCard 2.1 file of CARDS cards for the benchmarks.

The cards look like a phone's export: N and FN, one to three TEL lines with
type parameters, mostly an EMAIL, and now and then ORG, TITLE and CATEGORIES.
About one card in four writes its N and FN values in quoted-printable form,
every byte as an =XX escape, as phones do for names with umlauts.  Every
formatted name is different (it ends in the card's number), so no card is
dropped as a duplicate and every run mode writes the same CSV file.  The
cards follow each other without blank lines, so mode simple reads them all.
The same CARDS and seed give the same file.

usage: gen_vcards.py CARDS OUTFILE [--crlf] [--seed N]
"""
import argparse
import random

GIVEN = ["Anna", "Ben", "Carla", "David", "Eva", "Felix", "Greta", "Hans", "Ines", "Jonas",
         "Klara", "Lukas", "Mia", "Noah", "Olga", "Paul", "Rita", "Sven", "Tina", "Uwe"]
FAMILY = ["Adler", "Becker", "Braun", "Fischer", "Hoffmann", "Koch", "Klein", "Meyer",
          "Neumann", "Richter", "Schmidt", "Schulz", "Wagner", "Weber", "Wolf", "Zimmer"]
UMLAUT = ["M\u00fcller", "J\u00e4ger", "K\u00f6nig", "Schr\u00f6der", "Gr\u00fcn", "Wei\u00df"]
TEL_TYPES = ["CELL", "WORK;VOICE", "HOME", "PREF;CELL", "FAX", "HOME;VOICE"]
TITLES = ["Engineer", "Dr.", "Sales Manager", "Head of IT"]
CATEGORIES = ["Business", "Friends", "Family", "Business,Friends", "Sports, Music"]


def quoted_printable(text):
    return "".join("=%02X" % b for b in text.encode("utf-8"))


def card(i, rnd):
    given = rnd.choice(GIVEN)
    lines = ["BEGIN:VCARD", "VERSION:2.1"]
    if i % 4 == 3:
        family = rnd.choice(UMLAUT)
        fn = "%s %s %d" % (given, family, i)
        lines.append("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:%s;%s;;;"
                     % (quoted_printable(family), quoted_printable(given)))
        lines.append("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:%s" % quoted_printable(fn))
    else:
        family = rnd.choice(FAMILY)
        fn = "%s %s %d" % (given, family, i)
        lines.append("N:%s;%s;;;" % (family, given))
        lines.append("FN:%s" % fn)
    for _ in range(rnd.randint(1, 3)):
        lines.append("TEL;%s:+49 %d %07d" % (rnd.choice(TEL_TYPES), rnd.randint(30, 179), rnd.randint(0, 9999999)))
    if rnd.random() < 0.8:
        lines.append("EMAIL;INTERNET:%s.%s%d@example.org" % (given.lower(), family[0].lower(), i))
    if rnd.random() < 0.5:
        lines.append("ORG:Firm %d" % rnd.randint(1, 500))
    if rnd.random() < 0.3:
        lines.append("TITLE:%s" % rnd.choice(TITLES))
    if rnd.random() < 0.4:
        lines.append("CATEGORIES:%s" % rnd.choice(CATEGORIES))
    lines.append("END:VCARD")
    return lines


def main():
    ap = argparse.ArgumentParser(description="Writes a vCard 2.1 file for the benchmarks.")
    ap.add_argument("cards", type=int)
    ap.add_argument("outfile")
    ap.add_argument("--crlf", action="store_true", help="end lines with CR LF")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    eol = "\r\n" if args.crlf else "\n"
    with open(args.outfile, "w", encoding="ascii", newline="") as out:
        for i in range(args.cards):
            out.write(eol.join(card(i, rnd)) + eol)


if __name__ == "__main__":
    main()
