# Has Debian's python3-msal acquire a client-credentials token from the test's
# loopback endpoint, so that the test can compare msal's token request with
# ours. Reads one JSON case on stdin; prints msal's result.
import json
import sys

import msal
import requests

c = json.load(sys.stdin)
session = requests.Session()
session.verify = c["ca_file"]
session.trust_env = False
app = msal.ConfidentialClientApplication(
    c["client_id"], client_credential=c["secret"], authority=c["authority"], validate_authority=False,
    http_client=session)
result = app.acquire_token_for_client(scopes=[c["scope"]])
json.dump({"ok": "access_token" in result, "error": result.get("error", "")}, sys.stdout)
