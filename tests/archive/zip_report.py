"""What Python's zipfile sees in a ZIP, for the archive tests:
    zip_report.py ZIP            one JSON object on stdout
    zip_report.py ZIP NAME OUT   the entry NAME extracted to the file OUT
The report: "bad" (the first entry testzip() found damaged, or null),
"comment", and "entries" in central directory order with "name", "method",
"dateTime", "size", "compressedSize", "crc" and "sha256" of the content."""

import hashlib
import json
import sys
import zipfile


def main():
    with zipfile.ZipFile(sys.argv[1]) as z:
        if len(sys.argv) == 4:
            with open(sys.argv[3], "wb") as out:
                out.write(z.read(sys.argv[2]))
            return
        entries = []
        for i in z.infolist():
            entries.append({
                "name": i.filename,
                "method": i.compress_type,
                "dateTime": list(i.date_time),
                "size": i.file_size,
                "compressedSize": i.compress_size,
                "crc": i.CRC,
                "sha256": hashlib.sha256(z.read(i)).hexdigest(),
            })
        json.dump({"bad": z.testzip(), "comment": z.comment.decode("latin-1"), "entries": entries}, sys.stdout)


if __name__ == "__main__":
    main()
