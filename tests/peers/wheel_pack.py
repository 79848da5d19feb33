"""Packs one-file modules into a pure-Python wheel, the zip with its .dist-info
metadata that pip installs with no index.

usage: wheel_pack.py OUT_DIR NAME VERSION MODULE=SOURCE...; prints the wheel's path.
"""
import base64
import hashlib
import sys
import zipfile


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main():
    out_dir, name, version, *modules = sys.argv[1:]
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    files = {}
    for spec in modules:
        module, source = spec.split("=", 1)
        files[f"{module}.py"] = source.encode()
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: wheel_pack\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join(f"{path},{digest(data)},{len(data)}\n" for path, data in files.items())
    files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    path = f"{out_dir}/{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in files.items():
            z.writestr(entry, data)
    print(path)


main()
