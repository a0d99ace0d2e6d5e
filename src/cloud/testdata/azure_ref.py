# Independent Azure Storage signatures from Debian's python3-azure-storage,
# for the signers' tests. Mode "sas": a blob service SAS from
# generate_blob_sas; mode "sharedkey": the Authorization header its Shared
# Key policy puts on a request. Reads a JSON list of cases on stdin.
import datetime
import json
import sys

from azure.storage.blob import generate_blob_sas


def when(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ") if text else None


out = []
for c in json.load(sys.stdin):
    if c["mode"] == "sas":
        out.append({"sas": generate_blob_sas(
            c["account"], c["container"], c["blob"], account_key=c["key"], permission=c["permissions"],
            start=when(c.get("start")), expiry=when(c["expiry"]), protocol=c.get("protocol") or None)})
    else:
        from azure.core.pipeline import PipelineContext, PipelineRequest
        from azure.core.pipeline.transport import HttpRequest
        from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy
        req = HttpRequest(c["method"], c["url"], headers=c["headers"], data=c["body"].encode() if c["body"] else None)
        SharedKeyCredentialPolicy(c["account"], c["key"]).on_request(PipelineRequest(req, PipelineContext(None)))
        out.append({"authorization": req.headers["Authorization"]})
json.dump(out, sys.stdout)
