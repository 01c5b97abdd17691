"""Signs requests with Debian's botocore, as the reference for our signer.

Reads a JSON list from stdin; each item is either
  {"sign": {"method", "url", "headers": [[name, value], ...], "timestamp",
            "region", "key_id", "secret"}}
or {"encode": "<object key>"}, and writes a JSON list of answers:
  {"canonical_request", "string_to_sign", "signature"} or {"encoded": "..."}.
The payload hash is taken from the request's X-Amz-Content-SHA256 header.
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(item):
    request = AWSRequest(method=item["method"], url=item["url"])
    for name, value in item["headers"]:
        request.headers[name] = value
    # add_auth would read the clock: set the time the way it does, then take its steps.
    request.context["timestamp"] = item["timestamp"]
    if "X-Amz-Date" not in request.headers:
        request.headers["X-Amz-Date"] = item["timestamp"]
    auth = S3SigV4Auth(Credentials(item["key_id"], item["secret"]), "s3", item["region"])
    canonical = auth.canonical_request(request)
    to_sign = auth.string_to_sign(request, canonical)
    return {
        "canonical_request": canonical,
        "string_to_sign": to_sign,
        "signature": auth.signature(to_sign, request),
    }


def main():
    answers = []
    for item in json.load(sys.stdin):
        if "encode" in item:
            answers.append({"encoded": percent_encode(item["encode"], safe="/~")})
        else:
            answers.append(sign(item["sign"]))
    json.dump(answers, sys.stdout)


main()
