# Container SAS tokens from Debian's python3-azure-storage, for the Azure
# writer's tests (Azurite and the loopback fake). Reads a JSON list of cases on stdin
# (account, key, container, permissions, protocol) and prints the tokens.
import datetime
import json
import sys

from azure.storage.blob import generate_container_sas

out = []
for c in json.load(sys.stdin):
    expiry = datetime.datetime.utcnow() + datetime.timedelta(hours=1)
    out.append({"sas": generate_container_sas(c["account"], c["container"], account_key=c["key"],
                                              permission=c["permissions"], expiry=expiry,
                                              protocol=c.get("protocol") or None)})
json.dump(out, sys.stdout)
