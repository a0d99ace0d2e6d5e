# Independent checks of Google credentials for the token source's tests:
# mode "jwt" decodes and verifies an RS256 assertion with python3-google-auth
# and the key's public half; mode "rsa" verifies an RSA-SHA256 (PKCS #1
# v1.5) signature with python3-cryptography. Reads a JSON list of cases.
import base64
import json
import sys

out = []
for c in json.load(sys.stdin):
    if c["mode"] == "jwt":
        from google.auth import jwt
        try:
            claims = jwt.decode(c["token"], certs=c["public_pem"], audience=c["audience"])
            out.append({"ok": True, "claims": claims})
        except Exception as e:  # a refused token is a result, not a failure
            out.append({"ok": False, "error": str(e)})
    else:
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding
        pub = serialization.load_pem_public_key(c["public_pem"].encode())
        try:
            pub.verify(base64.b64decode(c["signature_b64"]), c["data"].encode(), padding.PKCS1v15(), hashes.SHA256())
            out.append({"ok": True})
        except InvalidSignature:
            out.append({"ok": False})
json.dump(out, sys.stdout)
