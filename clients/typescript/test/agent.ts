// The real agent for the client's tests, on a free loopback port, with the
// platform and the mini-program endpoints faked by tests/api/api_fakes.

import { spawn, type ChildProcess } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const TOKEN = "t".repeat(40);
export const MANAGEMENT = "m".repeat(40);
export const PLATFORM_SECRET = "platform-secret-" + "s".repeat(24);
export const MACHINE = "machine-client";
export const APPLICATION_ID = 4343;
export const AD_KEY = "ad-network-key-" + "k".repeat(16);

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export interface Running {
  baseUrl: string;
  /** Sends a command to the fakes ("accept <code> <openid>", ...). */
  fakes(command: string): Promise<void>;
  stop(): Promise<void>;
}

export async function startAgent(): Promise<Running> {
  const bin = process.env.VELKIN_BIN_DIR;
  if (!bin) throw new Error("VELKIN_BIN_DIR (the built programs) is not set");
  const fakes = spawn(join(bin, "api_fakes"), [PLATFORM_SECRET, MACHINE], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fakes.stdout! })[Symbol.asyncIterator]();
  const urls = JSON.parse((await lines.next()).value as string) as Record<string, string>;
  const dir = mkdtempSync(join(tmpdir(), "velkin-client-"));
  const port = await freePort();
  const config = {
    mode: "local",
    listen: `127.0.0.1:${port}`,
    databasePath: join(dir, "data", "app.db"),
    apps: [
      {
        id: "demo",
        prefix: "dm",
        tokenEnv: "CLIENT_TOKEN",
        managementTokenEnv: "CLIENT_MANAGEMENT",
        sessionHours: 1,
        requestsPerMinute: 100000,
        loginMethods: ["password", "wechat"],
        miniappLogin: { wechat: { appId: "wx0123456789", secretEnv: "CLIENT_WX", scene: "miniapp" } },
        entitlementFields: { coins: { unit: "coin", maxBalance: 1000 } },
        rewardScenes: { daily: { field: "coins", amount: 10 }, video: { field: "coins", amount: 30 } },
        adPlacements: { level_end: { provider: "csj", type: "rewarded", rewardScene: "video", keyEnv: "CLIENT_AD_KEY" } },
        platformUrl: urls.platform,
        platformMachineId: MACHINE,
        platformApplicationId: APPLICATION_ID,
        platformSecretEnv: "CLIENT_PLATFORM",
      },
    ],
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify(config));
  const agent: ChildProcess = spawn(join(bin, "velkin-app-agent"), ["-config", join(dir, "config.json")], {
    stdio: ["ignore", "ignore", "inherit"],
    env: {
      ...process.env,
      CLIENT_TOKEN: TOKEN,
      CLIENT_MANAGEMENT: MANAGEMENT,
      CLIENT_WX: "wechat-secret",
      CLIENT_AD_KEY: AD_KEY,
      CLIENT_PLATFORM: PLATFORM_SECRET,
      VELKIN_WECHAT_ENDPOINT: urls.wechat,
      VELKIN_TAPTAP_ENDPOINT: urls.taptap,
      SSL_CERT_FILE: urls.caFile,
    },
  });
  const baseUrl = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      if ((await fetch(`${baseUrl}/healthz`)).status === 200) break;
    } catch {
      // not listening yet
    }
    if (agent.exitCode !== null || Date.now() > deadline) throw new Error("the agent did not start");
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    baseUrl,
    async fakes(command: string) {
      fakes.stdin!.write(command + "\n");
      const answer = await lines.next();
      if (answer.value !== "ok") throw new Error(`fakes: ${command}: ${answer.value}`);
    },
    async stop() {
      const exited = new Promise<number | null>((resolve) => agent.once("exit", resolve));
      agent.kill("SIGTERM");
      const code = await exited;
      fakes.stdin!.end();
      await new Promise((resolve) => fakes.once("exit", resolve));
      rmSync(dir, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the agent exited ${code}`);
    },
  };
}

/** The platform's signed push of `body` to the App. */
export async function pushCode(baseUrl: string, body: object): Promise<Response> {
  const raw = JSON.stringify(body);
  const timestamp = String(Math.floor(Date.now() / 1000));
  const signature = createHmac("sha256", PLATFORM_SECRET).update(MACHINE + timestamp + raw).digest("hex");
  return fetch(`${baseUrl}/v1/apps/demo/platform/promotion-codes`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      "X-Game-Id": MACHINE,
      "X-Game-Type": "self_app",
      "X-Game-Timestamp": timestamp,
      "X-Game-Signature": signature,
    },
    body: raw,
  });
}
