#!/usr/bin/python3
"""Checks docs/api.md against the header and the example files.

    doccheck.py ROOT [ERROR-TEXTS-FILE]

- every example between <!-- begin FILE --> and <!-- end FILE --> is FILE
  byte for byte;
- every function of zeb32.h has a section "### `name`" whose signature line
  is the header's declaration, and the document names no other function;
- every ZEB_ constant of the header stands in a table of the document with
  its number, and each error code with the header's text;
- with ERROR-TEXTS-FILE (lines "code<TAB>text" that the library itself gave),
  every code of the document's error tables has the library's text.
Prints one line per finding and "N passed, N failed" at the end.
"""
import re
import sys

root = sys.argv[1]
doc = open(root + "/docs/api.md", encoding="utf-8").read()
header = open(root + "/lib/include/zeb32.h", encoding="utf-8").read()
passed = failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL " + what)


# Examples included verbatim.
for name, body in re.findall(r"<!-- begin (\S+) -->\n```c\n(.*?)```\n<!-- end \1 -->", doc, re.S):
    check(body == open(root + "/" + name, encoding="utf-8").read(), "example %s differs from the document" % name)
check(len(re.findall(r"<!-- begin ", doc)) == 3, "three examples are included")

# Functions and their signatures.
declarations = {}
for m in re.finditer(r"ZEBEXPORT int32_t ZEBAPI (zeb\w+)\(([^)]*)\);", header):
    declarations[m.group(1)] = " ".join(m.group(2).split())
check(len(declarations) == 30, "the header declares 30 functions (found %d)" % len(declarations))
sections = re.findall(r"^### `(zeb\w+)`\n\n`int32_t (zeb\w+)\(([^)]*)\)`", doc, re.M)
documented = {}
for heading, name, args in sections:
    check(heading == name, "section %s shows the signature of %s" % (heading, name))
    documented[name] = " ".join(args.split())
for name, args in declarations.items():
    check(documented.get(name) == args, "%s: documented as (%s), declared as (%s)" % (name, documented.get(name), args))
for name in documented:
    check(name in declarations, "the document has a section for %s, which the header lacks" % name)
# Words of the log and of an error text that look like function names.
not_functions = {"zebCode", "zebRemoveServerDir", "zebStatus"}
for name in set(re.findall(r"\bzeb[A-Z]\w+", doc)) - not_functions:
    check(name in declarations, "the document names %s, which the header lacks" % name)

# Constants: numbers and, for error codes, texts.
rows = {}
for line in doc.splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if line.startswith("|") and len(cells) >= 3:
        for cell in cells:
            m = re.fullmatch(r"`(ZEB_\w+)`", cell)
            if m:
                rows[m.group(1)] = cells
for name, value, comment in re.findall(r"#define (ZEB_\w+) \(?(-?\d+)\)?[ \t]*(/\*.*?\*/)?", header):
    if name in ("ZEB_DRIVER_IDLE", "ZEB_DRIVER_WAITING"):
        check("`%s`" % name in doc and "(`%s`)" % name in doc, "%s is explained" % name)
        continue
    cells = rows.get(name)
    check(cells is not None and value in cells, "%s = %s stands in a table of the document" % (name, value))
    text = re.match(r'/\* (".*") \*/', comment or "")
    if text and cells:
        check(text.group(1) in cells, "%s: the document's text differs from the header's %s" % (name, text.group(1)))

# Error texts as the library gives them.
if len(sys.argv) > 2:
    library = {}
    for line in open(sys.argv[2], encoding="utf-8"):
        code, _, text = line.rstrip("\n").partition("\t")
        library[code] = text
    table = re.findall(r'^\| (-\d+) \| `?[A-Z_]+`? \| (".*?"|\(no text\)) \|', doc, re.M)
    check(len(table) == len(library), "%d codes in the error tables, %d asked" % (len(table), len(library)))
    for code, text in table:
        expected = "" if text == "(no text)" else text[1:-1]
        if code in ("-18", "-9", "-34"):
            expected += " "  # then the server's last reply line, empty here
        check(library.get(code) == expected, "code %s: the library says %r, the document %s" % (code, library.get(code), text))

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
