#!/usr/bin/env python3
"""Checks docs/site-api.yaml against tools/devserver's web site, the one the launcher is tested
against: the document must be a sound OpenAPI 3.1 description, every request the launcher sends
(made here the way the launcher makes it) must fit it, and every answer devserver gives must be
one the document allows, with the documented content type and a body that fits the schema.

usage: site_api_check.py <docs/site-api.yaml> <devserver>
Exit codes: 0 all checks passed, 1 a check failed, 77 PyYAML or jsonschema is missing (skipped).
"""

import base64
import hashlib
import json
import http.client
import os
import re
import secrets
import subprocess
import sys
import tempfile
import urllib.parse

try:
    import jsonschema
    import yaml
except ImportError as e:  # scripts/setup installs both
    print(f"skipped: {e}")
    sys.exit(77)

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


class Check:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def that(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failures.append(what)
            print(f"FAIL {what}")
        return ok


class Doc:
    def __init__(self, path, check):
        with open(path, encoding="utf-8") as f:
            self.root = yaml.safe_load(f)
        self.check = check

    def deref(self, node):
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"only local references are used here: {ref}")
            node = self.root
            for part in ref[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
            seen += 1
            if seen > 20:
                raise ValueError(f"reference loop at {ref}")
        return node

    def inline(self, node, depth=0):
        """The schema with its local references replaced by what they point to, so that any
        jsonschema version validates it without a resolver (the document has no cycles)."""
        if depth > 50:
            raise ValueError("references nest too deep")
        if isinstance(node, dict):
            if "$ref" in node:
                return self.inline(self.deref(node), depth + 1)
            return {k: self.inline(v, depth + 1) for k, v in node.items()}
        if isinstance(node, list):
            return [self.inline(v, depth + 1) for v in node]
        return node

    def validator(self, schema):
        return jsonschema.Draft202012Validator(self.inline(schema))

    # --- the document on its own ---------------------------------------------------------

    def check_shape(self):
        c = self.check
        r = self.root
        c.that(str(r.get("openapi", "")).startswith("3.1."), "openapi is 3.1.x")
        c.that(isinstance(r.get("info"), dict) and r["info"].get("title") and
               r["info"].get("version"), "info has a title and a version")
        c.that(isinstance(r.get("paths"), dict) and r["paths"], "paths are described")
        refs = []

        def walk(node, where):
            if isinstance(node, dict):
                if "$ref" in node:
                    refs.append((node["$ref"], where))
                for k, v in node.items():
                    walk(v, f"{where}/{k}")
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, f"{where}/{i}")

        walk(r, "#")
        for ref, where in refs:
            try:
                self.deref({"$ref": ref})
                ok = True
            except (KeyError, TypeError, ValueError):
                ok = False
            c.that(ok, f"{where}: {ref} resolves")
        for name, schema in r.get("components", {}).get("schemas", {}).items():
            try:
                jsonschema.Draft202012Validator.check_schema(schema)
                ok = True
            except jsonschema.SchemaError as e:
                ok = False
                print(e)
            c.that(ok, f"components/schemas/{name} is a valid JSON Schema")
        ids = []
        schemes = r.get("components", {}).get("securitySchemes", {})
        for path, item in r.get("paths", {}).items():
            c.that(path.startswith("/"), f"path {path} starts with /")
            for method, op in item.items():
                if method not in METHODS:
                    continue
                where = f"{method.upper()} {path}"
                ids.append(op.get("operationId"))
                responses = op.get("responses", {})
                c.that(bool(responses), f"{where} lists its answers")
                for status, resp in responses.items():
                    c.that(re.fullmatch(r"[1-5][0-9][0-9]|default", str(status)) is not None,
                           f"{where}: {status} is a status code")
                    resp = self.deref(resp)
                    c.that(bool(resp.get("description")), f"{where} {status} has a description")
                    for media in resp.get("content", {}).values():
                        if "schema" in media:
                            try:
                                jsonschema.Draft202012Validator.check_schema(media["schema"])
                                ok = True
                            except jsonschema.SchemaError:
                                ok = False
                            c.that(ok, f"{where} {status}: its schema is valid")
                for sec in op.get("security", []):
                    for scheme in sec:
                        c.that(scheme in schemes, f"{where}: security scheme {scheme} is defined")
                for p in op.get("parameters", []):
                    p = self.deref(p)
                    c.that(p.get("in") in ("query", "header", "path", "cookie") and p.get("name"),
                           f"{where}: parameter {p.get('name')} has a name and a place")
        c.that(len(ids) == len(set(ids)) and None not in ids, "every operation has its own id")

    # --- one exchange --------------------------------------------------------------------

    def operation(self, method, path):
        item = self.root.get("paths", {}).get(path)
        op = item.get(method.lower()) if item else None
        self.check.that(op is not None, f"{method} {path} is described")
        return op

    def check_request(self, method, path, query, form, authorized):
        op = self.operation(method, path)
        if op is None:
            return
        where = f"{method} {path}"
        c = self.check
        params = [self.deref(p) for p in op.get("parameters", [])]
        described = {p["name"] for p in params if p.get("in") == "query"}
        for name in (query or {}):
            c.that(name in described, f"{where}: query parameter {name} is described")
        for p in params:
            if p.get("in") != "query":
                continue
            if p.get("required"):
                c.that(p["name"] in (query or {}), f"{where}: sends the required {p['name']}")
            if p["name"] in (query or {}):
                errs = list(self.validator(p.get("schema", {})).iter_errors(query[p["name"]]))
                c.that(not errs, f"{where}: {p['name']}={query[p['name']]!r} fits its schema "
                       + "; ".join(e.message for e in errs))
        body = op.get("requestBody")
        if form is not None:
            media = (body or {}).get("content", {}).get("application/x-www-form-urlencoded")
            if c.that(media is not None, f"{where}: takes a form"):
                errs = list(self.validator(media["schema"]).iter_errors(form))
                c.that(not errs, f"{where}: the form fits its schema " +
                       "; ".join(e.message for e in errs))
        else:
            c.that(body is None or not body.get("required"), f"{where}: may be sent without a body")
        c.that(bool(op.get("security")) == authorized,
               f"{where}: {'carries' if authorized else 'carries no'} token, as described")

    def check_answer(self, method, path, status, headers, body):
        op = self.operation(method, path)
        if op is None:
            return
        where = f"{method} {path} -> {status}"
        c = self.check
        responses = op.get("responses", {})
        resp = responses.get(str(status), responses.get("default"))
        if not c.that(resp is not None, f"{where}: this status is described"):
            return
        resp = self.deref(resp)
        for name, h in resp.get("headers", {}).items():
            h = self.deref(h)
            value = headers.get(name.lower())
            if h.get("required"):
                c.that(value is not None, f"{where}: sends {name}")
            if value is not None and "schema" in h:
                errs = list(self.validator(h["schema"]).iter_errors(value))
                c.that(not errs, f"{where}: {name} {value!r} fits its schema")
        content = resp.get("content")
        if not content:
            return
        ctype = headers.get("content-type", "").split(";")[0].strip()
        media = content.get(ctype)
        if not c.that(media is not None, f"{where}: content type {ctype!r} is described"):
            return
        if ctype == "application/json":
            try:
                value = json.loads(body)
            except ValueError:
                c.that(False, f"{where}: the body is JSON")
                return
        else:
            value = body.decode("utf-8", "replace")
        errs = list(self.validator(media.get("schema", {})).iter_errors(value))
        c.that(not errs, f"{where}: the body fits its schema " + "; ".join(e.message for e in errs))


class Site:
    """One devserver process with an empty patch folder."""

    def __init__(self, devserver, workdir, *flags):
        root = tempfile.mkdtemp(dir=workdir)
        self.log = open(os.path.join(root, "log.txt"), "wb")
        self.proc = subprocess.Popen(
            [devserver, "-root", root, "-addr", "127.0.0.1:0", *flags],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode()
        m = re.match(r"devserver listening on http://127\.0\.0\.1:(\d+)", first)
        if not m:
            self.close()
            raise RuntimeError(f"devserver did not start: {first!r}")
        self.port = int(m.group(1))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()

    def call(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    doc_path, devserver = sys.argv[1], sys.argv[2]
    check = Check()
    doc = Doc(doc_path, check)
    doc.check_shape()

    def exchange(site, method, path, query=None, form=None, token=None):
        """Sends one request as the launcher (or its browser) does and checks both ways."""
        doc.check_request(method, path, query, form, token is not None)
        target = path
        if query is not None:
            target += "?" + urllib.parse.urlencode(sorted(query.items()))
        headers, body = {}, None
        if form is not None:
            body = urllib.parse.urlencode(sorted(form.items()))
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        status, got, data = site.call(method, target, headers, body)
        doc.check_answer(method, path, status, got, data)
        return status, got, data

    def sign_in(site, path="/launcher/authorize", method="S256"):
        verifier = b64url(secrets.token_bytes(32))
        state = b64url(secrets.token_bytes(16))
        redirect = "http://127.0.0.1:51234/callback"
        query = {"code_challenge": b64url(hashlib.sha256(verifier.encode()).digest()),
                 "code_challenge_method": method, "device": "My PC", "redirect_uri": redirect,
                 "state": state}
        status, headers, _ = exchange(site, "GET", path, query=query)
        back = urllib.parse.urlsplit(headers.get("location", ""))
        params = dict(urllib.parse.parse_qsl(back.query))
        check.that(status == 302 and params.get("state") == state,
                   f"{path}: the browser goes back to the launcher with its state")
        return params, verifier, redirect

    with tempfile.TemporaryDirectory() as work:
        site = Site(devserver, work)
        blocked = Site(devserver, work, "-blocked")
        denying = Site(devserver, work, "-deny")
        try:
            for path in ("/launcher/authorize", "/en/launcher/authorize"):
                params, verifier, redirect = sign_in(site, path)
                check.that("code" in params, f"{path}: allowed, a code comes back")
            params, _, _ = sign_in(denying)
            check.that(params.get("error") == "access_denied", "declined: access_denied")
            # A sign-in code must never leave the player's machine.
            status, _, _ = site.call("GET", "/launcher/authorize?" + urllib.parse.urlencode({
                "code_challenge": "x" * 43, "code_challenge_method": "S256", "device": "",
                "redirect_uri": "https://elsewhere.example/callback", "state": "s" * 22}))
            doc.check_answer("GET", "/launcher/authorize", status, {"content-type": "text/plain"},
                             b"")
            check.that(status == 400, "a redirect off this machine is refused with 400")

            params, verifier, redirect = sign_in(site)
            form = {"code": params.get("code", ""), "code_verifier": verifier,
                    "redirect_uri": redirect}
            status, _, data = exchange(site, "POST", "/launcher/api/token", form=form)
            check.that(status == 200, "the token exchange succeeds")
            token = json.loads(data).get("token", "") if status == 200 else ""
            status, _, _ = exchange(site, "POST", "/launcher/api/token", form=form)
            check.that(status == 400, "a code is good for one exchange")
            params, verifier, redirect = sign_in(site)
            status, _, _ = exchange(site, "POST", "/launcher/api/token", form={
                "code": params.get("code", ""), "code_verifier": b64url(secrets.token_bytes(32)),
                "redirect_uri": redirect})
            check.that(status == 400, "a wrong verifier is refused")

            status, _, _ = exchange(site, "GET", "/launcher/api/me", token=token)
            check.that(status == 200, "me with the token")
            status, _, _ = exchange(site, "POST", "/launcher/api/ticket", token=token)
            check.that(status == 200, "a ticket with the token")
            status, _, _ = exchange(site, "GET", "/launcher/api/me", token="not-a-token")
            check.that(status == 401, "me with an unknown token: 401")
            status, _, _ = exchange(site, "POST", "/launcher/api/signout", token=token)
            check.that(status == 204, "sign-out")
            for method, path in (("GET", "/launcher/api/me"), ("POST", "/launcher/api/ticket"),
                                 ("POST", "/launcher/api/signout")):
                status, _, _ = exchange(site, method, path, token=token)
                check.that(status == 401, f"{method} {path} after sign-out: 401")

            params, verifier, redirect = sign_in(blocked)
            status, _, data = exchange(blocked, "POST", "/launcher/api/token", form={
                "code": params.get("code", ""), "code_verifier": verifier,
                "redirect_uri": redirect})
            blocked_token = json.loads(data).get("token", "") if status == 200 else ""
            status, _, _ = exchange(blocked, "POST", "/launcher/api/ticket", token=blocked_token)
            check.that(status == 403, "a blocked account gets 403 for a ticket")
        finally:
            for s in (site, blocked, denying):
                s.close()

    print(f"site-api: {check.passed} passed, {len(check.failures)} failed")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
