import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import ts from "typescript";

import {
  callbackTransport,
  isRetryable,
  ManagementClient,
  PlayerClient,
  VelkinError,
  type CallbackRequestOptions,
  type Transport,
  type TransportRequest,
  type TransportResponse,
} from "../src/index.js";
import { AD_KEY, APPLICATION_ID, MANAGEMENT, pushCode, startAgent, TOKEN, type Running } from "./agent.js";

const packageDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const documentPath = join(packageDir, "..", "..", "docs", "openapi.yaml");

// The operation names of the generated types, in document order.
function operationNames(): string[] {
  const text = readFileSync(join(packageDir, "src", "openapi.ts"), "utf8");
  const block = text.slice(text.indexOf("export interface operations {"));
  return [...block.matchAll(/^ {4}([A-Za-z]+): \{$/gm)].map((m) => m[1]);
}

describe("types", () => {
  test("src/openapi.ts is what openapi-typescript makes of docs/openapi.yaml", () => {
    const dir = mkdtempSync(join(tmpdir(), "velkin-types-"));
    try {
      const out = join(dir, "openapi.ts");
      execFileSync(join(packageDir, "node_modules", ".bin", "openapi-typescript"), [documentPath, "-o", out], {
        stdio: "pipe",
      });
      assert.equal(
        readFileSync(out, "utf8"),
        readFileSync(join(packageDir, "src", "openapi.ts"), "utf8"),
        "docs/openapi.yaml changed: run `npm run generate` in clients/typescript",
      );
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("one method per documented operation; the platform's push is not the client's", () => {
    const methods = (proto: object) =>
      Object.getOwnPropertyNames(proto).filter((name) => name !== "constructor");
    const player = methods(PlayerClient.prototype);
    const management = methods(ManagementClient.prototype);
    assert.deepEqual(player.filter((m) => management.includes(m)), []);
    const expected = operationNames().filter((name) => name !== "pushPromotionCode");
    assert.equal(expected.length, 39);
    assert.deepEqual([...player, ...management].sort(), [...expected].sort());
    for (const name of management) assert.ok(!name.includes("login") && !name.includes("register"));
  });
});

describe("retries", () => {
  // A transport that answers from a script and records what it was sent.
  function scripted(answers: Array<TransportResponse | Error>) {
    const sent: TransportRequest[] = [];
    const transport: Transport = async (request) => {
      sent.push(request);
      const next = answers.shift();
      if (next === undefined) throw new Error("no more answers");
      if (next instanceof Error) throw next;
      return next;
    };
    return { sent, transport };
  }
  const json = (status: number, body: object, headers: Record<string, string> = {}): TransportResponse => ({
    status,
    headers: { "content-type": "application/json; charset=utf-8", ...headers },
    body: JSON.stringify(body) + "\n",
  });
  const busy = json(503, { code: "AUTH_BUSY" }, { "retry-after": "1" });
  const done = json(200, { completed: true, reauthenticate: true });

  function player(transport: Transport, waits: number[]) {
    return new PlayerClient({
      baseUrl: "http://server.invalid/",
      appId: "demo",
      appToken: TOKEN,
      transport,
      sleep: async (ms) => {
        waits.push(ms);
      },
    });
  }

  const cases: Array<{ name: string; answers: Array<TransportResponse | Error>; call: (c: PlayerClient) => Promise<unknown>; sends: number; waits: number[]; code?: string }> = [
    {
      name: "an operation with an ID waits out 503 Retry-After",
      answers: [busy, done],
      call: (c) => c.deactivate({ sessionToken: "s", password: "password-1", operationId: "op-1" }),
      sends: 2,
      waits: [1000],
    },
    {
      name: "a login is never sent again",
      answers: [busy, done],
      call: (c) => c.login({ loginName: "alice_01", password: "password-1" }),
      sends: 1,
      waits: [],
      code: "AUTH_BUSY",
    },
    {
      name: "a registration lost on the way is not sent again",
      answers: [new Error("connection reset")],
      call: (c) => c.register({ loginName: "alice_01", password: "password-1" }),
      sends: 1,
      waits: [],
    },
    {
      name: "an event lost on the way is sent again with its ID",
      answers: [new Error("connection reset"), json(202, { state: "pending" })],
      call: (c) =>
        c.submitEvent({
          schemaVersion: 1,
          eventId: "e-1",
          appUserId: "dm1",
          occurredAt: "2026-01-01T00:00:00Z",
          data: { level: 1 },
          fieldLabels: { level: "Level" },
        }),
      sends: 2,
      waits: [200],
    },
    {
      name: "a rate limit of a minute is handed to the caller",
      answers: [json(429, { code: "APP_RATE_LIMIT" }, { "retry-after": "60" })],
      call: (c) => c.getSyncStatus(),
      sends: 1,
      waits: [],
      code: "APP_RATE_LIMIT",
    },
    {
      name: "attempts end at three",
      answers: [busy, busy, busy, done],
      call: (c) => c.confirmEntitlement("consume:r-1"),
      sends: 3,
      waits: [1000, 1000],
      code: "AUTH_BUSY",
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { sent, transport } = scripted([...c.answers]);
      const waits: number[] = [];
      const outcome = c.call(player(transport, waits));
      if (c.code) {
        await assert.rejects(outcome, (e: unknown) => e instanceof VelkinError && e.code === c.code);
      } else if (c.sends === 1 && c.answers[0] instanceof Error) {
        await assert.rejects(outcome, /connection reset/);
      } else {
        await outcome;
      }
      assert.equal(sent.length, c.sends);
      assert.deepEqual(waits, c.waits);
      assert.equal(sent[0].url.startsWith("http://server.invalid/v1/apps/demo/"), true);
    });
  }

  test("logins, registration and identity changes are not retryable", () => {
    for (const op of ["login", "register", "changePassword", "bindIdentity", "unbindIdentity", "logout", "retryEvent"] as const) {
      assert.equal(isRetryable(op), false, op);
    }
  });
});

describe("against the agent", () => {
  let agent: Running;
  let player: PlayerClient;
  let management: ManagementClient;

  before(async () => {
    agent = await startAgent();
    player = new PlayerClient({ baseUrl: agent.baseUrl, appId: "demo", appToken: TOKEN });
    management = new ManagementClient({ baseUrl: agent.baseUrl, appId: "demo", managementToken: MANAGEMENT });
  });
  after(async () => {
    await agent?.stop();
  });

  test("a player's way through the App", async () => {
    assert.equal((await management.readyz()).status, "ready");
    const caps = await player.getCapabilities();
    assert.deepEqual(caps.loginMethods, ["password", "wechat"]);

    const registered = await player.register({ loginName: "alice_01", password: "password-1" });
    const userId = registered.user.appUserId;
    const session = await player.login({ loginName: "alice_01", password: "password-1" });
    assert.match(session.sessionToken, /^[0-9a-f]{64}$/);
    const valid = await player.validateSession({ sessionToken: session.sessionToken });
    assert.equal(valid.user.appUserId, userId);
    assert.equal("sessionToken" in valid, false);

    await agent.fakes("accept wx-code-1 openid-1");
    const wechat = await player.login({ loginMethod: "wechat", code: "wx-code-1" });
    assert.equal(wechat.loginMethod, "wechat");

    const grant = await management.grantEntitlement({ appUserId: userId, scene: "daily", operationId: "g-1" });
    assert.equal(grant.operationId, "manual:g-1");
    const held = await player.reserveEntitlement({ appUserId: userId, field: "coins", amount: 4, operationId: "r-1" });
    assert.equal(held.state, "reserved");
    assert.equal((await player.confirmEntitlement(held.operationId)).state, "confirmed");
    assert.deepEqual((await player.getBalances(userId)).balances, [
      { field: "coins", balance: 6, held: 0, available: 6 },
    ]);
    assert.equal((await player.getEntitlementHistory(userId)).length, 2);

    const ad = await player.createAdContext({ appUserId: userId, placement: "level_end", idempotencyKey: "ad-1" });
    await player.displayAd(ad.contextId);
    await player.completeAd(ad.contextId, { appUserId: userId, transactionId: "tx-1" });
    const sign = createHash("sha256").update(`${AD_KEY}:tx-1`).digest("hex");
    const proven = await management.forwardAdCallback("level_end", {
      rawQuery: `trans_id=tx-1&sign=${sign}&user_id=${userId}&extra=${ad.contextId}`,
    });
    assert.equal(proven.isValid, true);
    assert.equal(proven.context.rewarded, true);
    assert.equal((await player.getAdReportStatus(ad.contextId)).contextId, ad.contextId);

    const pushed = await pushCode(agent.baseUrl, { action: "register_cdkey", cdkey: "PROMO-1", game_id: String(APPLICATION_ID) });
    assert.equal(pushed.status, 200);
    const claim = await player.reservePromotionClaim({ appUserId: userId, code: "PROMO-1", idempotencyKey: "claim-1" });
    assert.equal((await player.confirmPromotionClaim(claim.claimId)).status, "confirmed");
    const record = await player.submitEvent({
      schemaVersion: 1,
      eventId: "level-3",
      appUserId: userId,
      occurredAt: new Date().toISOString(),
      data: { level: 3 },
      fieldLabels: { level: "Level" },
    });
    assert.equal(record.event.cdkey, "PROMO-1");
    assert.equal((await player.getEvent("level-3")).event.eventId, "level-3");
    const sync = await player.getSyncStatus();
    assert.equal(sync.backlogLimit, 100000);
    assert.equal((await management.getAccount(userId)).state, "active");
  });

  test("the error class carries each refusal's status, code and Retry-After", async () => {
    await player.register({ loginName: "bob_0001", password: "password-2" });
    const wrongToken = new PlayerClient({ baseUrl: agent.baseUrl, appId: "demo", appToken: "x".repeat(40) });
    const refusals: Array<[string, () => Promise<unknown>, number, string, number | undefined]> = [
      ["wrong App token", () => wrongToken.getCapabilities(), 401, "UNAUTHORIZED", undefined],
      ["taken name", () => player.register({ loginName: "bob_0001", password: "password-2" }), 409, "LOGIN_NAME_TAKEN", undefined],
      ["bad name", () => player.register({ loginName: "b", password: "password-2" }), 400, "INVALID_REQUEST", undefined],
      ["wrong password", () => player.login({ loginName: "bob_0001", password: "wrong-pass" }), 401, "INVALID_CREDENTIALS", undefined],
      ["unknown session", () => player.validateSession({ sessionToken: "0".repeat(64) }), 401, "INVALID_SESSION", undefined],
      ["method not enabled", () => player.login({ loginMethod: "taptap", code: "c" }), 503, "LOGIN_METHOD_DISABLED", undefined],
      ["unknown claim", () => player.getPromotionClaim("0".repeat(32)), 404, "NOT_FOUND", undefined],
      ["unknown player", () => management.getAccount("dm00000000000"), 404, "NOT_FOUND", undefined],
      ["settled twice", async () => {
        const user = (await player.login({ loginName: "bob_0001", password: "password-2" })).user.appUserId;
        await management.grantEntitlement({ appUserId: user, scene: "daily", operationId: "g-b" });
        const op = await player.reserveEntitlement({ appUserId: user, field: "coins", amount: 1, operationId: "r-b" });
        await player.confirmEntitlement(op.operationId);
        return player.cancelEntitlement(op.operationId);
      }, 409, "CONFLICT", undefined],
    ];
    for (const [what, call, status, code, retryAfter] of refusals) {
      await assert.rejects(call(), (e: unknown) => {
        assert.ok(e instanceof VelkinError, what);
        assert.deepEqual([e.status, e.code, e.retryAfter], [status, code, retryAfter], what);
        return true;
      });
    }
    for (let i = 0; i < 5; i++) {
      await assert.rejects(player.login({ loginName: "mallory_1", password: "guessing" }), VelkinError);
    }
    await assert.rejects(player.login({ loginName: "mallory_1", password: "guessing" }), (e: unknown) => {
      assert.ok(e instanceof VelkinError);
      assert.deepEqual([e.status, e.code, e.retryAfter], [429, "AUTH_RATE_LIMIT", 60]);
      return true;
    });
  });

  test("the TypeScript walkthrough of docs/integration.md runs as written", async () => {
    const guide = readFileSync(join(packageDir, "..", "..", "docs", "integration.md"), "utf8");
    const blocks = [...guide.matchAll(/^```ts\n([\s\S]*?)^```/gm)].map((m) => m[1]);
    assert.equal(blocks.length, 1);
    // The package as built here stands in for the installed one.
    const client = pathToFileURL(join(packageDir, "dist-test", "src", "index.js")).href;
    const source = blocks[0].replace('from "@velkin-app/client"', `from ${JSON.stringify(client)}`);
    assert.notEqual(source, blocks[0]);
    const { outputText } = ts.transpileModule(source, {
      compilerOptions: { module: ts.ModuleKind.ES2022, target: ts.ScriptTarget.ES2022 },
    });
    assert.equal((await pushCode(agent.baseUrl, { action: "register_cdkey", cdkey: "WELCOME-TS", game_id: String(APPLICATION_ID) })).status, 200);
    const dir = mkdtempSync(join(tmpdir(), "velkin-guide-"));
    try {
      const script = join(dir, "walkthrough.mjs");
      writeFileSync(script, outputText);
      execFileSync(process.execPath, [script], {
        stdio: "pipe",
        env: {
          ...process.env,
          VELKIN_DEMO_URL: agent.baseUrl,
          VELKIN_DEMO_TOKEN: TOKEN,
          VELKIN_DEMO_MANAGEMENT_TOKEN: MANAGEMENT,
          VELKIN_DEMO_AD_KEY: AD_KEY,
        },
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("the callback-style transport of mini-game runtimes", async () => {
    // What a runtime's request function does, over fetch.
    const runtimeRequest = (options: CallbackRequestOptions) => {
      fetch(options.url, { method: options.method, headers: options.header, body: options.data })
        .then(async (response) => {
          const header: Record<string, string> = {};
          response.headers.forEach((value, name) => (header[name] = value));
          options.success({ statusCode: response.status, header, data: await response.text() });
        })
        .catch(options.fail);
    };
    const client = new PlayerClient({
      baseUrl: agent.baseUrl,
      appId: "demo",
      appToken: TOKEN,
      transport: callbackTransport(runtimeRequest),
    });
    assert.equal((await client.getCapabilities()).appId, "demo");
    await assert.rejects(client.validateSession({ sessionToken: "" }), (e: unknown) => e instanceof VelkinError && e.code === "INVALID_SESSION");
  });
});
