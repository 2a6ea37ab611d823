#!/usr/bin/env python3
"""Proves docs/openapi.yaml true.

1. Lint: the pinned @redocly/cli finds no error.
2. Parity: the routes the App router registers (listed by api_route_table)
   are exactly the documented App routes, both ways.
3. Live: the real agent, with the platform and the mini-program endpoints
   faked on loopback, is driven through every route and the documented error
   answers; every answer's status, media type, headers and body are checked
   against the document. Every (status, code) the document lists must be met
   at least once, except the few named in NOT_LIVE with the reason.

Usage: openapi_test.py <bin dir>
"""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import time

import warnings

import jsonschema
import yaml

# RefResolver resolves the document's own "#/components/..." references; newer
# jsonschema versions warn that it will go, the Debian one has nothing else.
warnings.filterwarnings("ignore", category=DeprecationWarning)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apitest import ROOT, Agent, Fakes, platform_headers, request  # noqa: E402

DOC_PATH = os.path.join(ROOT, "docs", "openapi.yaml")
CLIENT_DIR = os.path.join(ROOT, "clients", "typescript")
PREFIX = "/v1/apps/{appId}"

# Documented answers the live run cannot bring about cheaply, and why; each is
# answered by code that the C++ tests exercise.
NOT_LIVE = {
    (503, "SERVICE_BUSY"): "needs the process's 64 request slots taken (tests/host/gate_test)",
    (503, "APP_STORAGE_UNAVAILABLE"): "central mode: a store that fails to open (tests/host/gate_test)",
    (503, "APP_DISABLED_OR_CONFIGURATION_CHANGED"): "central mode: registry unreadable (tests/host/central_test)",
    (503, "AUTH_BUSY"): "needs every password slot busy at once (tests/httpapi/login_test)",
    (429, "BACKLOG_FULL"): "needs 100000 undelivered events (tests/httpapi/conventions_test)",
}

SECRET = "platform-secret-" + "s" * 24
MACHINE = "machine-api"
APPLICATION_ID = 4242
AD_KEY = "ad-network-key-" + "k" * 16
TOKEN = "t" * 40
PREVIOUS_TOKEN = "p" * 40
MANAGEMENT = "m" * 40


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


class Document:
    def __init__(self, path):
        with open(path) as f:
            self.doc = yaml.safe_load(f)
        self.operations = {}
        for template, item in self.doc["paths"].items():
            for method, op in item.items():
                if method == "parameters":
                    continue
                self.operations[op["operationId"]] = (method.upper(), template, op)

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node and len(node) == 1:
            target = self.doc
            for part in node["$ref"][2:].split("/"):
                target = target[part]
            node = target
        return node

    def validate(self, instance, schema, where):
        resolver = jsonschema.RefResolver(base_uri="", referrer=self.doc)
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        errors = sorted(validator.iter_errors(instance), key=str)
        if errors:
            fail(f"{where}: {errors[0].message} in {json.dumps(instance)[:400]}")

    def codes(self, response):
        """The error codes a response object lists, or None."""
        response = self.deref(response)
        content = response.get("content", {}).get("application/json")
        if not content:
            return None
        schema = content["schema"]
        if schema.get("$ref") != "#/components/schemas/Error":
            return None
        return schema["properties"]["code"]["enum"]


class Live:
    """Sends requests by operation ID and checks each answer against the
    document; records what was met."""

    def __init__(self, doc, port):
        self.doc = doc
        self.port = port
        self.met = set()  # (operationId, status, code or None)
        self.answers = 0

    def call(self, op_id, params=None, body=None, token=TOKEN, headers=None, query="",
             raw_body=None, content_type="application/json", method=None, path=None):
        m, template, op = self.doc.operations[op_id]
        target = path or template
        for name, value in {"appId": "demo", **(params or {})}.items():
            target = target.replace("{" + name + "}", value)
        if query:
            target += "?" + query
        h = {}
        if token:
            h["Authorization"] = "Bearer " + token
        payload = b""
        if raw_body is not None:
            payload = raw_body if isinstance(raw_body, bytes) else raw_body.encode()
        elif body is not None:
            payload = json.dumps(body).encode()
        if payload and content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        answer = request(self.port, method or m, target, h, payload)
        if method in (None, m):
            self.check(op_id, answer)
            if answer.status < 300 and payload:
                self.check_request(op_id, payload)
        return answer

    def check_request(self, op_id, payload):
        """A body the server took must be one the document allows, so that
        the documented members and bounds are never stricter than the server."""
        _, template, op = self.doc.operations[op_id]
        body = self.doc.deref(op.get("requestBody", {}))
        schema = body.get("content", {}).get("application/json", {}).get("schema")
        if schema is None:
            fail(f"{op_id}: took a body the document does not describe")
        self.doc.validate(json.loads(payload), schema, f"request of {op_id}")

    def check(self, op_id, answer):
        method, template, op = self.doc.operations[op_id]
        where = f"{method} {template} -> {answer.status}"
        response = op["responses"].get(str(answer.status))
        if response is None:
            fail(f"{where}: undocumented status: {answer}")
        response = self.doc.deref(response)
        code = self.check_response(response, answer, where)
        self.met.add((op_id, answer.status, code))
        return code

    def check_response(self, response, answer, where):
        """Checks media type, headers and body; returns the error code."""
        self.answers += 1
        content_type = answer.header("Content-Type")
        content = response.get("content", {})
        media = None
        for key in content:
            if content_type is not None and media_matches(key, content_type):
                media = key
        if media is None:
            fail(f"{where}: media type {content_type!r} not among {list(content)}: {answer}")
        code = None
        if media.startswith("application/json"):
            if content_type != "application/json; charset=utf-8":
                fail(f"{where}: JSON sent as {content_type!r}")
            if answer.header("Cache-Control") != "no-store":
                fail(f"{where}: Cache-Control {answer.header('Cache-Control')!r}")
            if not answer.body.endswith(b"\n") or answer.body.count(b"\n") != 1:
                fail(f"{where}: not one compact JSON value and a line feed: {answer.body!r}")
            value = json.loads(answer.body)
            self.doc.validate(value, content[media]["schema"], where)
            if isinstance(value, dict) and list(value) == ["code"]:
                code = value["code"]
        else:
            text = answer.body.decode()
            self.doc.validate(text, content[media]["schema"], where)
        for name, header in response.get("headers", {}).items():
            header = self.doc.deref(header)
            value = answer.header(name)
            if value is None:
                if header.get("required"):
                    fail(f"{where}: header {name} missing")
                continue
            self.doc.validate(value, header["schema"], f"{where} header {name}")
        retry = self.doc.doc["x-retry-after"].get(code)
        if answer.header("Retry-After") != retry:
            fail(f"{where}: Retry-After {answer.header('Retry-After')!r} with {code}, expected {retry!r}")
        if retry is not None and "Retry-After" not in response.get("headers", {}):
            fail(f"{where}: Retry-After sent but not documented")
        return code

    def expect(self, op_id, status, code=None, **kwargs):
        answer = self.call(op_id, **kwargs)
        json_answer = (answer.header("Content-Type") or "").startswith("application/json")
        got = answer.json().get("code") if json_answer and answer.status >= 400 else None
        if answer.status != status or (code is not None and got != code):
            fail(f"{op_id}: expected {status} {code or ''}, got {answer}")
        return answer.json() if answer.body and answer.status < 300 else None


def media_matches(key, header):
    def parts(text):
        fields = [p.strip().lower() for p in text.split(";")]
        return fields[0], sorted(p.replace(" ", "") for p in fields[1:] if p)

    k_type, k_params = parts(key)
    h_type, h_params = parts(header)
    return k_type == h_type and (not k_params or k_params == h_params)


def lint():
    result = subprocess.run(
        ["npx", "--no-install", "redocly", "lint", DOC_PATH,
         "--config", os.path.join(ROOT, "docs", "redocly.yaml"), "--format=stylish"],
        cwd=CLIENT_DIR, capture_output=True, text=True)
    output = result.stdout + result.stderr
    summary = [line for line in output.splitlines() if "valid" in line.lower() or "error" in line]
    print("lint:", " / ".join(summary[-2:]))
    if result.returncode != 0 or re.search(r"\berror\b", output):
        fail("lint:\n" + output)


def parity(doc, bin_dir):
    listed = subprocess.run([os.path.join(bin_dir, "api_route_table")], capture_output=True,
                            text=True, check=True).stdout.split("\n")
    registered = {line for line in listed if line}
    documented = set()
    for method, template, op in doc.operations.values():
        if template.startswith(PREFIX) and "platform" not in op["tags"]:
            documented.add(f"{method} {template}")
    if len(registered) != len(listed) - 1:
        fail("the router registers a route twice")
    missing = sorted(registered - documented)
    extra = sorted(documented - registered)
    if missing:
        fail(f"routes the router registers without a description: {missing}")
    if extra:
        fail(f"documented routes the router lacks: {extra}")
    print(f"parity: {len(registered)} router routes, all documented, none extra")
    return len(registered)


def app_config(fakes):
    return {
        "id": "demo",
        "prefix": "dm",
        "tokenEnv": "API_TOKEN",
        "previousTokenEnv": "API_PREVIOUS_TOKEN",
        "managementTokenEnv": "API_MANAGEMENT",
        "sessionHours": 1,
        "requestsPerMinute": 100000,
        "loginMethods": ["password", "wechat"],
        "miniappLogin": {"wechat": {"appId": "wx0123456789", "secretEnv": "API_WX_SECRET",
                                    "scene": "miniapp"}},
        "entitlementFields": {"coins": {"unit": "coin", "maxBalance": 1000}},
        "rewardScenes": {"daily": {"field": "coins", "amount": 10},
                         "video": {"field": "coins", "amount": 30}},
        "adPlacements": {"level_end": {"provider": "csj", "type": "rewarded",
                                       "rewardScene": "video", "keyEnv": "API_AD_KEY"}},
        "platformUrl": fakes.urls["platform"],
        "platformMachineId": MACHINE,
        "platformApplicationId": APPLICATION_ID,
        "platformSecretEnv": "API_PLATFORM_SECRET",
    }


def agent_env(fakes):
    return {
        "API_TOKEN": TOKEN,
        "API_PREVIOUS_TOKEN": PREVIOUS_TOKEN,
        "API_MANAGEMENT": MANAGEMENT,
        "API_WX_SECRET": "wechat-secret",
        "API_AD_KEY": AD_KEY,
        "API_PLATFORM_SECRET": SECRET,
        "VELKIN_WECHAT_ENDPOINT": fakes.urls["wechat"],
        "VELKIN_TAPTAP_ENDPOINT": fakes.urls["taptap"],
        "SSL_CERT_FILE": fakes.urls["caFile"],
    }


def csj_query(key, transaction, player, context):
    sign = hashlib.sha256(f"{key}:{transaction}".encode()).hexdigest()
    return f"trans_id={transaction}&sign={sign}&user_id={player}&extra={context}"


def drive(live, fakes, doc, store):
    """Every route, its success and the error answers it can be brought to."""
    E = live.expect

    # Health and the gate's own answers.
    for op in ("healthz", "readyz"):
        E(op, 200, token=None)
    gate = live.doc.deref(doc.doc["components"]["responses"]["GateNotFound"])
    answer = request(live.port, "GET", "/v2/other")
    if answer.status != 404:
        fail(f"outside /v1/apps: {answer}")
    live.check_response(gate, answer, "GET /v2/other")
    E("getCapabilities", 401, "UNAUTHORIZED", token=None)
    E("getCapabilities", 401, "UNAUTHORIZED", path="/v1/apps/unknown/capabilities")
    caps = E("getCapabilities", 200)
    assert caps["capabilities"]["ads"] and caps["loginMethods"] == ["password", "wechat"], caps
    E("getCapabilities", 200, token=PREVIOUS_TOKEN)  # a rotation's previous token
    head = live.call("getCapabilities", method="HEAD")
    if head.status != 200 or head.body:
        fail(f"HEAD capabilities: {head}")

    # The router's plain-text answers.
    components = doc.doc["components"]["responses"]
    for name, method, target, status in (
            ("RouterNotFound", "GET", "/v1/apps/demo/nothing", 404),
            ("RouterMethodNotAllowed", "GET", "/v1/apps/demo/sessions/validate", 405),
            ("RouterRedirect", "GET", "/v1/apps/demo/x/../capabilities", 301)):
        answer = request(live.port, method, target, {"Authorization": "Bearer " + TOKEN})
        if answer.status != status:
            fail(f"{method} {target}: {answer}")
        live.check_response(doc.deref(components[name]), answer, f"{method} {target}")
    if request(live.port, "GET", "/v1/apps/demo/sessions/validate",
               {"Authorization": "Bearer " + TOKEN}).header("Allow") != "POST":
        fail("405 Allow")

    # Registration, login and sessions.
    alice = E("register", 200, body={"loginName": "Alice_01", "password": "password-1"})
    E("register", 409, "LOGIN_NAME_TAKEN", body={"loginName": "alice_01", "password": "password-1"})
    E("register", 400, "INVALID_REQUEST",
      body={"loginMethod": "wechat", "loginName": "bob_0001", "password": "password-1"})
    E("register", 400, "INVALID_REQUEST", body={"loginName": "x", "password": "password-1"})
    E("register", 400, "INVALID_JSON", body={"loginName": "bob_0001", "password": "password-1", "x": 1})
    E("register", 415, "JSON_REQUIRED", body={"loginName": "bob_0001"}, content_type=None)
    E("register", 413, "BODY_TOO_LARGE", raw_body='{"loginName":"' + "a" * 70000 + '"}')
    alice_id = alice["user"]["appUserId"]
    E("login", 200, body={"loginName": "alice_01", "password": "password-1"})
    for _ in range(5):
        E("login", 401, "INVALID_CREDENTIALS", body={"loginName": "mallory_1", "password": "guessing"})
    E("login", 429, "AUTH_RATE_LIMIT", body={"loginName": "mallory_1", "password": "guessing"})
    fakes.command("accept wx-code-1 openid-1")
    fakes.command("accept wx-code-2 openid-2")
    fakes.command("down wx-down")
    wx = E("login", 200, body={"loginMethod": "wechat", "code": "wx-code-1"})
    assert wx["loginMethod"] == "wechat" and "loginName" not in wx["user"], wx
    E("login", 401, "INVALID_CREDENTIALS", body={"loginMethod": "wechat", "code": "wx-unknown"})
    E("login", 502, "LOGIN_PROVIDER_UNAVAILABLE", body={"loginMethod": "wechat", "code": "wx-down"})
    E("login", 503, "LOGIN_METHOD_DISABLED", body={"loginMethod": "taptap", "code": "tap-1"})

    token = alice["sessionToken"]
    session = E("validateSession", 200, body={"sessionToken": token})
    assert "sessionToken" not in session, session
    E("validateSession", 401, "INVALID_SESSION", body={"sessionToken": "0" * 64})
    E("validateSession", 400, "INVALID_JSON", raw_body="{} {}")
    E("validateSession", 401, "UNAUTHORIZED", body={"sessionToken": token}, token=MANAGEMENT)
    E("listIdentities", 200, body={"sessionToken": token})
    E("listIdentities", 401, "INVALID_SESSION", body={"sessionToken": ""})

    # Identities: bind a WeChat login, unbind it with the password as proof.
    E("bindIdentity", 401, "INVALID_CREDENTIALS",
      body={"sessionToken": token, "credential": {"loginMethod": "wechat", "code": "wx-unknown"}})
    E("bindIdentity", 200,
      body={"sessionToken": token, "credential": {"loginMethod": "wechat", "code": "wx-code-2"}})
    token = E("login", 200, body={"loginName": "alice_01", "password": "password-1"})["sessionToken"]
    E("bindIdentity", 409, "CONFLICT",
      body={"sessionToken": token, "credential": {"loginMethod": "wechat", "code": "wx-code-1"}})
    E("unbindIdentity", 400, "INVALID_REQUEST",
      body={"sessionToken": token, "loginMethod": "email", "proof": {}})
    E("unbindIdentity", 200, body={"sessionToken": token, "loginMethod": "wechat",
                                   "proof": {"loginMethod": "password", "loginName": "alice_01",
                                             "password": "password-1"}})
    E("unbindIdentity", 400, "INVALID_JSON",
      body={"sessionToken": token, "loginMethod": "wechat", "credential": {}})

    # Password change and the player's own account actions.
    bob = E("register", 200, body={"loginName": "bob_0001", "password": "password-2"})
    E("changePassword", 401, "INVALID_CREDENTIALS", body={
        "sessionToken": bob["sessionToken"], "oldPassword": "wrong-pass", "newPassword": "password-3"})
    E("changePassword", 200, body={
        "sessionToken": bob["sessionToken"], "oldPassword": "password-2", "newPassword": "password-3"})
    E("changePassword", 401, "INVALID_SESSION", body={
        "sessionToken": bob["sessionToken"], "oldPassword": "password-3", "newPassword": "password-4"})
    bob_token = E("login", 200, body={"loginName": "bob_0001", "password": "password-3"})["sessionToken"]
    E("revokeAllSessions", 400, "INVALID_REQUEST", body={"sessionToken": bob_token})
    E("revokeAllSessions", 200, body={"sessionToken": bob_token, "operationId": "revoke-1"})
    E("revokeAllSessions", 200, body={"sessionToken": bob_token, "operationId": "revoke-1"})
    E("logout", 200, body={"sessionToken": bob_token})  # already ended: still logged out
    E("logout", 401, "INVALID_SESSION", body={"sessionToken": "short"})
    bob_token = E("login", 200, body={"loginName": "bob_0001", "password": "password-3"})["sessionToken"]
    E("logout", 200, body={"sessionToken": bob_token})
    carol = E("register", 200, body={"loginName": "carol_01", "password": "password-5"})
    E("deactivate", 401, "INVALID_CREDENTIALS", body={
        "sessionToken": carol["sessionToken"], "password": "password-x", "operationId": "bye-1"})
    E("deactivate", 200, body={
        "sessionToken": carol["sessionToken"], "password": "password-5", "operationId": "bye-1"})
    E("deactivate", 200, body={
        "sessionToken": carol["sessionToken"], "password": "password-5", "operationId": "bye-1"})
    E("login", 401, "INVALID_CREDENTIALS", body={"loginName": "carol_01", "password": "password-5"})
    dave = E("register", 200, body={"loginName": "dave_001", "password": "password-6"})
    proof = {"loginMethod": "password", "loginName": "dave_001", "password": "password-6"}
    E("deactivateWithProof", 400, "INVALID_JSON",
      body={"sessionToken": dave["sessionToken"], "operationId": "bye-2", "credential": {"pin": 1}})
    E("deactivateWithProof", 200,
      body={"sessionToken": dave["sessionToken"], "operationId": "bye-2", "credential": proof})
    E("register", 409, "LOGIN_NAME_TAKEN", body={"loginName": "dave_001", "password": "password-6"})

    # The operator's management of players.
    erin = E("register", 200, body={"loginName": "erin_001", "password": "password-7"})
    erin_id = erin["user"]["appUserId"]
    user = {"userId": erin_id}
    E("getAccount", 200, params=user, token=MANAGEMENT)
    E("getAccount", 401, "UNAUTHORIZED", params=user)
    E("getAccount", 404, "NOT_FOUND", params={"userId": "dm00000000000"}, token=MANAGEMENT)
    E("disableAccount", 200, params=user, body={"operationId": "m-1", "reason": "chargeback"},
      token=MANAGEMENT)
    E("login", 403, "ACCOUNT_INACTIVE", body={"loginName": "erin_001", "password": "password-7"})
    E("enableAccount", 409, "CONFLICT", params=user, body={"operationId": "m-1", "reason": "appeal"}, token=MANAGEMENT)
    E("enableAccount", 200, params=user, body={"operationId": "m-2", "reason": "support ticket"}, token=MANAGEMENT)
    E("revokeAccountSessions", 200, params=user, body={"operationId": "m-3", "reason": "support ticket"}, token=MANAGEMENT)
    E("revokeAccountSessions", 400, "INVALID_REQUEST", params=user, body={"operationId": "m-4", "reason": "x", "why": "x"},
      token=MANAGEMENT)
    E("revokeAccountSessions", 400, "INVALID_REQUEST", params=user, raw_body="null", token=MANAGEMENT)
    E("revokeAccountSessions", 400, "INVALID_JSON", params=user, raw_body="[]", token=MANAGEMENT)
    E("deleteAccount", 404, "NOT_FOUND", params={"userId": "dm00000000000"}, body={"operationId": "m-5", "reason": "support ticket"},
      token=MANAGEMENT)
    E("deleteAccount", 200, params=user, body={"operationId": "m-6", "reason": "support ticket"}, token=MANAGEMENT)
    E("disableAccount", 403, "ACCOUNT_INACTIVE", params=user, body={"operationId": "m-7", "reason": "support ticket"},
      token=MANAGEMENT)

    # The entitlement ledger.
    grant = {"appUserId": alice_id, "scene": "daily", "operationId": "g-1"}
    E("grantEntitlement", 200, body=grant, token=MANAGEMENT)
    E("grantEntitlement", 200, body=grant, token=MANAGEMENT)
    E("grantEntitlement", 409, "CONFLICT", body={**grant, "scene": "video"}, token=MANAGEMENT)
    E("grantEntitlement", 400, "INVALID_REQUEST", body={"appUserId": alice_id, "scene": "daily"},
      token=MANAGEMENT)
    E("grantEntitlement", 404, "NOT_FOUND",
      body={"appUserId": "dm00000000000", "scene": "daily", "operationId": "g-2"}, token=MANAGEMENT)
    E("grantEntitlement", 403, "ACCOUNT_INACTIVE",
      body={"appUserId": erin_id, "scene": "daily", "operationId": "g-3"}, token=MANAGEMENT)
    balances = E("getBalances", 200, params={"userId": alice_id})
    assert balances["balances"][0]["available"] == 10, balances
    E("getBalances", 200, params={"userId": "dm00000000000"})
    reserve = {"appUserId": alice_id, "field": "coins", "amount": 4, "operationId": "r-1"}
    E("reserveEntitlement", 200, body=reserve)
    E("reserveEntitlement", 400, "INVALID_REQUEST", body={**reserve, "amount": "4"})
    E("reserveEntitlement", 409, "CONFLICT", body={**reserve, "operationId": "r-2", "amount": 7})
    E("reserveEntitlement", 404, "NOT_FOUND", body={**reserve, "appUserId": "dm00000000000",
                                                   "operationId": "r-3"})
    E("reserveEntitlement", 403, "ACCOUNT_INACTIVE", body={**reserve, "appUserId": erin_id,
                                                          "operationId": "r-4"})
    op = {"operationId": "consume:r-1"}
    E("getEntitlementOperation", 200, params=op)
    E("getEntitlementOperation", 404, "NOT_FOUND", params={"operationId": "consume:none"})
    E("confirmEntitlement", 400, "INVALID_REQUEST", params=op, body={"amount": 1})
    E("confirmEntitlement", 415, "JSON_REQUIRED", params=op, raw_body="{}", content_type=None)
    E("confirmEntitlement", 200, params=op, body={})
    E("confirmEntitlement", 200, params=op, body={})
    E("cancelEntitlement", 409, "CONFLICT", params=op, body={})
    E("cancelEntitlement", 404, "NOT_FOUND", params={"operationId": "consume:none"}, body={})
    E("reserveEntitlement", 200, body={**reserve, "operationId": "r-5", "amount": 1})
    E("cancelEntitlement", 200, params={"operationId": "consume:r-5"}, body={})
    history = E("getEntitlementHistory", 200, params={"userId": alice_id})
    assert [o["operationId"] for o in history] == ["consume:r-1", "consume:r-5", "manual:g-1"], history
    E("getEntitlementHistory", 200, params={"userId": alice_id}, query="after=manual:g-1")
    E("getEntitlementHistory", 400, "INVALID_REQUEST", params={"userId": alice_id}, query="after=" + "a" * 129)

    # A rewarded ad, its completion and the network's callback, relayed.
    ad_body = {"appUserId": alice_id, "placement": "level_end", "idempotencyKey": "ad-1"}
    ad = E("createAdContext", 200, body=ad_body)
    E("createAdContext", 409, "CONFLICT", body={**ad_body, "placement": "level_end", "appUserId": wx["user"]["appUserId"]})
    E("createAdContext", 400, "INVALID_REQUEST", body={**ad_body, "placement": "nowhere", "idempotencyKey": "ad-2"})
    E("createAdContext", 404, "NOT_FOUND", body={**ad_body, "appUserId": "dm00000000000", "idempotencyKey": "ad-3"})
    E("createAdContext", 403, "ACCOUNT_INACTIVE", body={**ad_body, "appUserId": erin_id, "idempotencyKey": "ad-4"})
    context = {"contextId": ad["contextId"]}
    E("getAdContext", 200, params=context)
    E("getAdContext", 404, "NOT_FOUND", params={"contextId": "0" * 32})
    E("getAdReportStatus", 200, params=context)
    E("getAdReportStatus", 404, "NOT_FOUND", params={"contextId": "0" * 32})
    E("displayAd", 200, params=context, body={})
    E("displayAd", 404, "NOT_FOUND", params={"contextId": "0" * 32}, body={})
    E("completeAd", 409, "CONFLICT", params=context, body={"appUserId": wx["user"]["appUserId"]})
    E("completeAd", 200, params=context, body={"appUserId": alice_id, "transactionId": "tx-1"})
    good = csj_query(AD_KEY, "tx-1", alice_id, ad["contextId"])
    bad = csj_query("another-key", "tx-1", alice_id, ad["contextId"])
    E("forwardAdCallback", 401, "UNAUTHORIZED", params={"placement": "level_end"}, body={"rawQuery": good})
    E("forwardAdCallback", 400, "INVALID_REQUEST", params={"placement": "nowhere"},
      body={"rawQuery": good}, token=MANAGEMENT)
    E("forwardAdCallback", 401, "INVALID_CREDENTIALS", params={"placement": "level_end"},
      body={"rawQuery": bad}, token=MANAGEMENT)
    verified = E("forwardAdCallback", 200, params={"placement": "level_end"},
                 body={"rawQuery": good}, token=MANAGEMENT)
    assert verified["context"]["verification"] == "valid", verified
    E("forwardAdCallback", 409, "CONFLICT", params={"placement": "level_end"},
      body={"rawQuery": csj_query(AD_KEY, "tx-2", alice_id, ad["contextId"])}, token=MANAGEMENT)
    E("forwardAdCallback", 404, "NOT_FOUND", params={"placement": "level_end"},
      body={"rawQuery": csj_query(AD_KEY, "tx-3", alice_id, "f" * 32)}, token=MANAGEMENT)
    E("getAdReportStatus", 200, params=context)

    # The platform pushes a code; a player claims it and reports progress.
    def push(body, secret=SECRET):
        raw = json.dumps(body)
        return live.call("pushPromotionCode", raw_body=raw, token=None,
                         headers=platform_headers(secret, MACHINE, raw))

    code_push = {"action": "register_cdkey", "cdkey": "PROMO-1", "game_id": str(APPLICATION_ID)}
    for body, secret, status, code in (
            (code_push, SECRET, 200, None),
            (code_push, "not-the-secret", 401, "INVALID_SIGNATURE"),
            ({**code_push, "game_id": "04242"}, SECRET, 400, "INVALID_CALLBACK"),
            ({**code_push, "action": "delete_cdkey"}, SECRET, 400, "INVALID_CALLBACK"),
            ({**code_push, "cdkey": "x" * 129}, SECRET, 400, "INVALID_REQUEST"),
            ({**code_push, "cdkey": "PROMO-2"}, SECRET, 200, None),
            ({**code_push, "cdkey": "PROMO-OFF", "action": "disable_cdkey"}, SECRET, 200, None)):
        answer = push(body, secret)
        if answer.status != status or (code and answer.json()["code"] != code):
            fail(f"push {body}: {answer}")
    raw = json.dumps(code_push)
    answer = live.call("pushPromotionCode", raw_body=raw, token=None, path="/v1/apps/unknown/platform/promotion-codes",
                       headers=platform_headers(SECRET, MACHINE, raw))
    if answer.status != 401 or answer.json()["code"] != "UNAUTHORIZED":
        fail(f"push to an unknown App: {answer}")

    claim_body = {"appUserId": alice_id, "code": "PROMO-1", "idempotencyKey": "claim-1"}
    claim = E("reservePromotionClaim", 200, body=claim_body)
    E("reservePromotionClaim", 200, body=claim_body)
    E("reservePromotionClaim", 409, "CONFLICT", body={**claim_body, "code": "PROMO-2", "idempotencyKey": "claim-2"})
    E("reservePromotionClaim", 404, "NOT_FOUND", body={"appUserId": wx["user"]["appUserId"],
                                                       "code": "PROMO-NONE", "idempotencyKey": "claim-3"})
    E("reservePromotionClaim", 409, "CONFLICT", body={"appUserId": wx["user"]["appUserId"],
                                                      "code": "PROMO-OFF", "idempotencyKey": "claim-4"})
    E("reservePromotionClaim", 403, "ACCOUNT_INACTIVE", body={"appUserId": erin_id, "code": "PROMO-2",
                                                             "idempotencyKey": "claim-5"})
    E("reservePromotionClaim", 400, "INVALID_JSON", body={"userId": alice_id, "code": "PROMO-1"})
    E("reservePromotionClaim", 400, "INVALID_REQUEST", body={**claim_body, "idempotencyKey": "bad key"})
    claim_id = {"claimId": claim["claimId"]}
    E("getPromotionClaim", 200, params=claim_id)
    E("getPromotionClaim", 404, "NOT_FOUND", params={"claimId": "0" * 32})
    confirmed = E("confirmPromotionClaim", 200, params=claim_id, content_type=None)
    assert confirmed["status"] == "confirmed" and "confirmedAt" in confirmed, confirmed
    E("confirmPromotionClaim", 404, "NOT_FOUND", params={"claimId": "0" * 32})

    event = {"schemaVersion": 1, "eventId": "level-3", "appUserId": alice_id,
             "occurredAt": "2026-01-02T03:04:05+08:00", "data": {"level": 3, "boss": True},
             "fieldLabels": {"level": "Level", "boss": "Boss beaten"}}
    record = E("submitEvent", 202, body=event)
    assert record["event"]["cdkey"] == "PROMO-1" and record["event"]["appId"] == "demo", record
    E("submitEvent", 202, body=event)
    E("submitEvent", 409, "CONFLICT", body={**event, "data": {"level": 4, "boss": True}})
    E("submitEvent", 404, "NOT_FOUND", body={**event, "eventId": "level-4", "appUserId": bob["user"]["appUserId"]})
    E("submitEvent", 400, "INVALID_REQUEST", body={**event, "eventId": "level-5", "appId": "other"})
    E("submitEvent", 400, "INVALID_JSON", body={**event, "occurredAt": "yesterday"})
    E("getEvent", 404, "NOT_FOUND", params={"eventId": "level-none"})
    E("retryEvent", 409, "CONFLICT", params={"eventId": "level-none"})
    # The fake platform has no rule for the report path: 404 fails the event.
    deadline = time.monotonic() + 60
    while True:
        record = E("getEvent", 200, params={"eventId": "level-3"})
        if record["state"] == "failed":
            break
        if time.monotonic() > deadline:
            fail(f"the event never failed: {record}")
        time.sleep(0.2)
    assert record.get("lastError") == "PLATFORM_HTTP_404", record
    E("retryEvent", 200, params={"eventId": "level-3"})
    status = E("getSyncStatus", 200)
    assert status["backlogLimit"] == 100000 and status["events"], status

    # Sixteen requests at once are the App's limit: the seventeenth is refused.
    held = []
    try:
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", live.port), timeout=30)
            s.sendall((f"POST /v1/apps/demo/sessions/validate HTTP/1.1\r\nHost: x\r\n"
                       f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: 100\r\n\r\n{{").encode())
            held.append(s)
        # The held requests take their slots as the agent reads them.
        deadline = time.monotonic() + 30
        while live.call("getSyncStatus").status != 429:
            if time.monotonic() > deadline:
                fail("sixteen waiting requests never filled the App's slots")
            time.sleep(0.05)
        E("getSyncStatus", 429, "APP_CONCURRENCY_LIMIT")
    finally:
        for s in held:
            s.close()

    # A store file moved away: the agent stops being ready, and refuses what
    # would go into the old file.
    os.rename(store, store + ".moved")
    E("readyz", 503, "NOT_READY", token=None)
    E("healthz", 200, token=None)
    E("register", 503, "STORAGE_UNAVAILABLE", body={"loginName": "late_001", "password": "password-1"})


def limited_app(live_doc, bin_dir):
    """A second agent whose App is disabled and takes two requests a minute."""
    agent = Agent(bin_dir, {"id": "demo", "prefix": "dm", "tokenEnv": "API_TOKEN", "enabled": False,
                            "requestsPerMinute": 2}, {"API_TOKEN": TOKEN})
    try:
        live = Live(live_doc, agent.port)
        live.expect("getCapabilities", 403, "APP_DISABLED_OR_CONFIGURATION_CHANGED")
        live.expect("register", 403, "APP_DISABLED_OR_CONFIGURATION_CHANGED",
                    body={"loginName": "zed_0001", "password": "password-1"})
        live.expect("getSyncStatus", 429, "APP_RATE_LIMIT")
        return live
    finally:
        agent.close()


def coverage(doc, met):
    """Every documented (status, code) met at least once, or named in NOT_LIVE."""
    documented = set()
    for op_id, (_, _, op) in doc.operations.items():
        for status, response in op["responses"].items():
            for code in doc.codes(response) or [None]:
                documented.add((op_id, int(status), code))
    met_pairs = {(status, code) for _, status, code in met}
    missing = sorted({(s, c) for _, s, c in documented if c is not None} - met_pairs - set(NOT_LIVE),
                     key=str)
    if missing:
        fail(f"documented answers never met live: {missing}")
    unmet_success = sorted(op_id for op_id, (_, _, op) in doc.operations.items()
                           if not any(m[0] == op_id and m[1] < 300 for m in met))
    if unmet_success:
        fail(f"routes never answered with success: {unmet_success}")
    errors_met = {m for m in met if m[2] is not None}
    pairs = {(s, c) for _, s, c in documented if c is not None}
    print(f"live: {len(doc.operations)} documented operations all answered with success; "
          f"error answers: {len({(s, c) for _, s, c in errors_met})} of {len(pairs)} documented "
          f"(status, code) met, on {len(errors_met)} (operation, status, code) of "
          f"{len([d for d in documented if d[2]])}; not live: {sorted(NOT_LIVE)}")


def main():
    bin_dir = sys.argv[1]
    started = time.monotonic()
    doc = Document(DOC_PATH)
    lint()
    parity(doc, bin_dir)
    fakes = Fakes(bin_dir, SECRET, MACHINE)
    try:
        agent = Agent(bin_dir, app_config(fakes), agent_env(fakes))
        try:
            live = Live(doc, agent.port)
            drive(live, fakes, doc, os.path.join(agent.dir.name, "data", "app.db"))
        finally:
            agent.close()
    finally:
        fakes.close()
    second = limited_app(doc, bin_dir)
    met = live.met | second.met
    coverage(doc, met)
    print(f"answers validated: {live.answers + second.answers}; "
          f"{time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
