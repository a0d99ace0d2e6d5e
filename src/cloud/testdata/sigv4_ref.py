# Independent SigV4 signatures from Debian's python3-botocore, for the
# signer's tests. Reads a JSON list of cases on stdin and prints, per case,
# the Authorization header (mode "header") or the presigned URL ("presign").
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials


def frozen(at):
    class Frozen(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return at

        @classmethod
        def now(cls, tz=None):
            return at.replace(tzinfo=tz) if tz else at

    return Frozen


out = []
for c in json.load(sys.stdin):
    creds = botocore.credentials.Credentials(c["akid"], c["secret"], c.get("token") or None)
    at = datetime.datetime.strptime(c["time"], "%Y%m%dT%H%M%SZ")
    req = botocore.awsrequest.AWSRequest(
        method=c["method"], url=c["url"], headers=c.get("headers", {}), data=c.get("body", "").encode())
    req.context["payload_signing_enabled"] = True
    s3 = c["service"] == "s3"
    with mock.patch.object(botocore.auth.datetime, "datetime", frozen(at)):
        if c["mode"] == "header":
            cls = botocore.auth.S3SigV4Auth if s3 else botocore.auth.SigV4Auth
            cls(creds, c["service"], c["region"]).add_auth(req)
            out.append({"authorization": req.headers["Authorization"],
                        "content_sha256": req.headers.get("X-Amz-Content-SHA256", "")})
        else:
            cls = botocore.auth.S3SigV4QueryAuth if s3 else botocore.auth.SigV4QueryAuth
            cls(creds, c["service"], c["region"], expires=c["expires"]).add_auth(req)
            out.append({"url": req.url})
json.dump(out, sys.stdout)
