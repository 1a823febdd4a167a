#!/usr/bin/python3
"""Reads a workbook back with openpyxl, a spreadsheet library of its own:

    read_workbook.py <file.xlsx> <column header>

prints JSON: the first sheet's name, its header row (the row holding the
column header), the number of data rows below it and every value of that
column in order, as text. The page tests and the window tests both use it.
"""

import json
import sys
import warnings

import openpyxl

# write-excel-file writes no default cell style; openpyxl says so and carries on.
warnings.filterwarnings("ignore", message="Workbook contains no default style")


def main():
    path, header = sys.argv[1:3]
    book = openpyxl.load_workbook(path, read_only=True)
    sheet = book.worksheets[0]
    rows = [["" if v is None else str(v) for v in row] for row in sheet.iter_rows(values_only=True)]
    at = next(i for i, row in enumerate(rows) if header in row)
    column = rows[at].index(header)
    data = rows[at + 1:]
    print(json.dumps({"sheet": sheet.title, "header": rows[at], "count": len(data),
                      "values": [row[column] if column < len(row) else "" for row in data]}, ensure_ascii=False))


if __name__ == "__main__":
    main()
