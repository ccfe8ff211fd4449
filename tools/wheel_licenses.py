#!/usr/bin/env python3
"""Adds the licences of the libraries that auditwheel copied into a wheel.

    python tools/wheel_licenses.py dist/nig-*.whl

`auditwheel repair` copies the shared libraries that the module needs and that
manylinux does not promise (here GCC's OpenMP runtime) into `<package>.libs/`.
Their licences then apply to the wheel too: this script adds their texts under
`.dist-info/licenses/`, a `License-File` line for each, and their SPDX
expressions to `License-Expression`, and rewrites RECORD. A bundled library
that the table below does not know stops it with an error, so that no library
ships without its licence. The wheel is rewritten in place.
"""

import base64
import hashlib
import re
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Bundled library (file name prefix) -> SPDX expression and licence texts (paths in the repository).
BUNDLED = {
    "libgomp": (
        "GPL-3.0-or-later WITH GCC-exception-3.1",
        ["LICENSES/README.md", "LICENSES/GPL-3.0-or-later.txt", "LICENSES/GCC-exception-3.1.txt"],
    ),
}


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licenses(wheel):
    with zipfile.ZipFile(wheel) as zf:
        entries = [(info, zf.read(info)) for info in zf.infolist()]
    names = [info.filename for info, _ in entries]
    (dist_info,) = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
    libs = sorted(Path(n).name for n in names if re.match(r"[^/]+\.libs/[^/]+\.so", n))

    expressions, texts = [], []
    for lib in libs:
        known = [key for key in BUNDLED if lib.startswith(key + "-") or lib.startswith(key + ".")]
        if not known:
            sys.exit(f"{wheel.name} bundles {lib}, whose licence tools/wheel_licenses.py does not know")
        expression, files = BUNDLED[known[0]]
        if expression not in expressions:
            expressions.append(expression)
        texts += [f for f in files if f not in texts]

    if not libs:
        print(f"{wheel.name}: bundles no library")
        return
    metadata_name = f"{dist_info}/METADATA"
    metadata = next(data for info, data in entries if info.filename == metadata_name).decode()
    old = re.search(r"^License-Expression: (.*)$", metadata, re.M)
    if old is None:
        sys.exit(f"{metadata_name} has no License-Expression")
    own = old.group(1)
    if any(e in own for e in expressions):
        sys.exit(f"{wheel.name} already carries the bundled licences")
    combined = " AND ".join([own if " OR " not in own else f"({own})", *expressions])
    metadata = metadata.replace(old.group(0), f"License-Expression: {combined}")
    files = re.findall(r"^License-File: .*$", metadata, re.M)
    new_files = "".join(f"\nLicense-File: {t}" for t in texts)
    if files:
        metadata = metadata.replace(files[-1], files[-1] + new_files, 1)
    else:
        metadata = metadata.replace(
            f"License-Expression: {combined}", f"License-Expression: {combined}{new_files}", 1
        )

    record_name = f"{dist_info}/RECORD"
    metadata_info = next(info for info, _ in entries if info.filename == metadata_name)
    out = []
    for info, data in entries:
        if info.filename == record_name:
            continue
        if info.filename == metadata_name:
            data = metadata.encode()
        out.append((info, data))
    for text in texts:
        info = zipfile.ZipInfo(f"{dist_info}/licenses/{text}", date_time=metadata_info.date_time)
        info.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
        out.append((info, (ROOT / text).read_bytes()))
    # RECORD lists files only, not the directory entries that auditwheel writes.
    record = (
        "\n".join([*(record_line(i.filename, d) for i, d in out if not i.is_dir()), f"{record_name},,"])
        + "\n"
    )
    record_info = zipfile.ZipInfo(record_name, date_time=metadata_info.date_time)
    record_info.external_attr = 0o100644 << 16

    tmp = wheel.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for info, data in out:
            info.compress_type = zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
        zf.writestr(record_info, record, compress_type=zipfile.ZIP_DEFLATED)
    tmp.replace(wheel)
    print(f"{wheel.name}: bundles {', '.join(libs) or 'nothing'}; License-Expression: {combined}")
    for text in texts:
        print(f"  License-File: {text}")


if __name__ == "__main__":
    for path in sys.argv[1:]:
        add_licenses(Path(path))
