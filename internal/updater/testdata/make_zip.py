"""Writes a ZIP archive for the updater tests with Python's zipfile, names exactly as given
(duplicates, "..", absolute names and links included).

Usage: make_zip.py OUT ENTRIES, where ENTRIES is a JSON file with a list of {"name", "data" (Base64), "mode"}.
"""
import base64
import json
import sys
import warnings
import zipfile


def main():
    out, entries = sys.argv[1:3]
    with open(entries) as f:
        entries = json.load(f)
    warnings.simplefilter("ignore")  # duplicate names are the point of some tests
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"])
            info.external_attr = e["mode"] << 16
            info.create_system = 3  # Unix, so the mode is read
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, base64.b64decode(e["data"]))


if __name__ == "__main__":
    main()
