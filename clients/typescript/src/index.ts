// Typed client of the velkin-app HTTP API. Every request and answer type
// comes from ./openapi.ts, which openapi-typescript generates from
// docs/openapi.yaml (the tests regenerate it and compare), so the client
// cannot drift from the description the server is tested against.

import type { components, operations } from "./openapi.js";

export type { components, operations, paths } from "./openapi.js";

type Schemas = components["schemas"];
export type Session = Schemas["Session"];
/** A session as register and login answer it: with its token. */
export type OpenedSession = Session & { sessionToken: string };
export type User = Schemas["User"];
export type Capabilities = Schemas["Capabilities"];
export type AccountStatus = Schemas["AccountStatus"];
export type EntitlementOperation = Schemas["EntitlementOperation"];
export type Balance = Schemas["Balance"];
export type AdContext = Schemas["AdContext"];
export type ReportStatus = Schemas["ReportStatus"];
export type Claim = Schemas["Claim"];
export type EventSubmission = Schemas["EventSubmission"];
export type EventRecord = Schemas["EventRecord"];
export type SyncStatus = Schemas["SyncStatus"];
export type Credential = Schemas["Credential"];

type JsonOf<T> = T extends { content: { "application/json": infer J } } ? J : never;
/** The JSON body an operation takes. */
export type RequestOf<K extends keyof operations> = operations[K] extends {
  requestBody: infer B;
}
  ? JsonOf<B>
  : never;
/** The JSON body of an operation's success answer (200, or 202 for events). */
export type ResultOf<K extends keyof operations> = operations[K]["responses"] extends {
  200: infer R;
}
  ? JsonOf<R>
  : operations[K]["responses"] extends { 202: infer R }
    ? JsonOf<R>
    : never;

/** One HTTP exchange as a transport sees it. */
export interface TransportRequest {
  method: "GET" | "POST";
  url: string;
  headers: Record<string, string>;
  body?: string;
}

export interface TransportResponse {
  status: number;
  /** Header names in lower case. */
  headers: Record<string, string>;
  body: string;
}

/** Sends one request; rejects only when no answer arrived. */
export type Transport = (request: TransportRequest) => Promise<TransportResponse>;

/** The default transport: the platform's `fetch` (Node 18+, browsers). */
export function fetchTransport(fetchImpl: typeof fetch = globalThis.fetch): Transport {
  return async (request) => {
    const response = await fetchImpl(request.url, {
      method: request.method,
      headers: request.headers,
      body: request.body,
    });
    const headers: Record<string, string> = {};
    response.headers.forEach((value, name) => {
      headers[name.toLowerCase()] = value;
    });
    return { status: response.status, headers, body: await response.text() };
  };
}

/** The options of a callback-style request function such as the one of
 * mini-game runtimes (`wx.request`, `tt.request`). */
export interface CallbackRequestOptions {
  url: string;
  method: "GET" | "POST";
  header: Record<string, string>;
  data?: string;
  dataType: "text";
  responseType: "text";
  success(result: { statusCode: number; header: Record<string, string>; data: unknown }): void;
  fail(error: unknown): void;
}

/** A transport over a callback-style request function. The body is asked
 * for as text, so that the client parses it the same way everywhere. */
export function callbackTransport(requestFn: (options: CallbackRequestOptions) => unknown): Transport {
  return (request) =>
    new Promise((resolve, reject) => {
      requestFn({
        url: request.url,
        method: request.method,
        header: request.headers,
        data: request.body,
        dataType: "text",
        responseType: "text",
        success(result) {
          const headers: Record<string, string> = {};
          for (const [name, value] of Object.entries(result.header ?? {})) {
            headers[name.toLowerCase()] = String(value);
          }
          const body = typeof result.data === "string" ? result.data : JSON.stringify(result.data ?? "");
          resolve({ status: result.statusCode, headers, body });
        },
        fail: reject,
      });
    });
}

/** Every refusal of the server: its status, its code (the JSON `code`, or
 * "HTTP_<status>" for the router's plain-text 404 and 405) and, where the
 * server sent one, the Retry-After in seconds. */
export class VelkinError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryAfter: number | undefined;

  constructor(status: number, code: string, retryAfter?: number) {
    super(`${status} ${code}`);
    this.name = "VelkinError";
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

export interface ClientOptions {
  /** Where the server answers, e.g. "https://api.example.com" (no trailing path). */
  baseUrl: string;
  appId: string;
  /** Defaults to `fetchTransport()`. */
  transport?: Transport;
  /** Attempts of a retryable operation, the first included (default 3). */
  attempts?: number;
  /** Longest Retry-After that is waited for; a longer one is thrown (default 5 s). */
  maxRetryDelayMs?: number;
  /** How waits are made; replaceable for tests and game loops. */
  sleep?: (ms: number) => Promise<void>;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Whether an operation may be sent again after a lost answer or a 503 with
// Retry-After: reads, and writes that carry the ID that makes a repeat
// answer like the first. Logins, registration and the identity changes count
// against the login limits or are not repeatable, so they are never retried.
const RETRYABLE: ReadonlySet<keyof operations> = new Set<keyof operations>([
  "healthz",
  "readyz",
  "getCapabilities",
  "validateSession",
  "listIdentities",
  "revokeAllSessions",
  "deactivate",
  "deactivateWithProof",
  "getAccount",
  "disableAccount",
  "enableAccount",
  "deleteAccount",
  "revokeAccountSessions",
  "grantEntitlement",
  "getBalances",
  "getEntitlementHistory",
  "getEntitlementOperation",
  "reserveEntitlement",
  "confirmEntitlement",
  "cancelEntitlement",
  "createAdContext",
  "getAdContext",
  "getAdReportStatus",
  "displayAd",
  "completeAd",
  "forwardAdCallback",
  "reservePromotionClaim",
  "getPromotionClaim",
  "confirmPromotionClaim",
  "submitEvent",
  "getEvent",
  "getSyncStatus",
]);

/** Whether the client sends `operation` again when that is safe. */
export function isRetryable(operation: keyof operations): boolean {
  return RETRYABLE.has(operation);
}

type Settings = Required<ClientOptions>;

abstract class BaseClient {
  readonly #options: Settings;
  readonly #token: string;

  protected constructor(options: ClientOptions, token: string) {
    this.#options = {
      baseUrl: options.baseUrl.replace(/\/+$/, ""),
      appId: options.appId,
      transport: options.transport ?? fetchTransport(),
      attempts: options.attempts ?? 3,
      maxRetryDelayMs: options.maxRetryDelayMs ?? 5000,
      sleep: options.sleep ?? defaultSleep,
    };
    this.#token = token;
  }

  protected app(path: string): string {
    return `/v1/apps/${encodeURIComponent(this.#options.appId)}${path}`;
  }

  protected async send<K extends keyof operations>(
    operation: K,
    method: "GET" | "POST",
    path: string,
    body?: unknown,
    authorized = true,
  ): Promise<ResultOf<K>> {
    const headers: Record<string, string> = { Accept: "application/json" };
    if (authorized) headers.Authorization = `Bearer ${this.#token}`;
    const request: TransportRequest = { method, url: this.#options.baseUrl + path, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      request.body = JSON.stringify(body);
    }
    const retryable = RETRYABLE.has(operation);
    for (let attempt = 1; ; attempt++) {
      const last = !retryable || attempt >= this.#options.attempts;
      let response: TransportResponse;
      try {
        response = await this.#options.transport(request);
      } catch (error) {
        // No answer: the server may or may not have acted, which only an
        // operation with an ID can ask again.
        if (last) throw error;
        await this.#options.sleep(Math.min(200 * attempt, this.#options.maxRetryDelayMs));
        continue;
      }
      if (response.status < 300) return JSON.parse(response.body) as ResultOf<K>;
      const error = refusal(response);
      const wait = error.retryAfter === undefined ? undefined : error.retryAfter * 1000;
      if (last || error.status !== 503 || wait === undefined || wait > this.#options.maxRetryDelayMs) {
        throw error;
      }
      await this.#options.sleep(wait);
    }
  }
}

function refusal(response: TransportResponse): VelkinError {
  let code = `HTTP_${response.status}`;
  if ((response.headers["content-type"] ?? "").startsWith("application/json")) {
    try {
      const parsed = JSON.parse(response.body) as { code?: unknown };
      if (typeof parsed.code === "string") code = parsed.code;
    } catch {
      // Not the server's JSON (a proxy's page): the status tells all there is.
    }
  }
  const header = response.headers["retry-after"];
  const seconds = header !== undefined && /^[0-9]+$/.test(header) ? Number(header) : undefined;
  return new VelkinError(response.status, code, seconds);
}

const segment = encodeURIComponent;

/** The player's side, for game clients: the App token (public, it ships in
 * the game) and the player's session token, which travels in bodies. */
export class PlayerClient extends BaseClient {
  constructor(options: ClientOptions & { appToken: string }) {
    super(options, options.appToken);
  }

  getCapabilities(): Promise<Capabilities> {
    return this.send("getCapabilities", "GET", this.app("/capabilities"));
  }
  register(body: RequestOf<"register">): Promise<OpenedSession> {
    return this.send("register", "POST", this.app("/auth/register"), body) as Promise<OpenedSession>;
  }
  login(body: RequestOf<"login">): Promise<OpenedSession> {
    return this.send("login", "POST", this.app("/auth/login"), body) as Promise<OpenedSession>;
  }
  changePassword(body: RequestOf<"changePassword">): Promise<ResultOf<"changePassword">> {
    return this.send("changePassword", "POST", this.app("/auth/change-password"), body);
  }
  validateSession(body: RequestOf<"validateSession">): Promise<Session> {
    return this.send("validateSession", "POST", this.app("/sessions/validate"), body);
  }
  logout(body: RequestOf<"logout">): Promise<ResultOf<"logout">> {
    return this.send("logout", "POST", this.app("/sessions/logout"), body);
  }
  deactivateWithProof(body: RequestOf<"deactivateWithProof">): Promise<ResultOf<"deactivateWithProof">> {
    return this.send("deactivateWithProof", "POST", this.app("/auth/deactivate-with-proof"), body);
  }
  listIdentities(body: RequestOf<"listIdentities">): Promise<ResultOf<"listIdentities">> {
    return this.send("listIdentities", "POST", this.app("/identities/list"), body);
  }
  bindIdentity(body: RequestOf<"bindIdentity">): Promise<ResultOf<"bindIdentity">> {
    return this.send("bindIdentity", "POST", this.app("/identities/bind"), body);
  }
  unbindIdentity(body: RequestOf<"unbindIdentity">): Promise<ResultOf<"unbindIdentity">> {
    return this.send("unbindIdentity", "POST", this.app("/identities/unbind"), body);
  }
  revokeAllSessions(body: RequestOf<"revokeAllSessions">): Promise<ResultOf<"revokeAllSessions">> {
    return this.send("revokeAllSessions", "POST", this.app("/auth/revoke-all-sessions"), body);
  }
  deactivate(body: RequestOf<"deactivate">): Promise<ResultOf<"deactivate">> {
    return this.send("deactivate", "POST", this.app("/auth/deactivate"), body);
  }
  getBalances(userId: string): Promise<ResultOf<"getBalances">> {
    return this.send("getBalances", "GET", this.app(`/users/${segment(userId)}/entitlements`));
  }
  getEntitlementHistory(userId: string, after?: string): Promise<EntitlementOperation[]> {
    const query = after === undefined ? "" : `?after=${encodeURIComponent(after)}`;
    return this.send(
      "getEntitlementHistory",
      "GET",
      this.app(`/users/${segment(userId)}/entitlements/operations${query}`),
    );
  }
  getEntitlementOperation(operationId: string): Promise<EntitlementOperation> {
    return this.send("getEntitlementOperation", "GET", this.app(`/entitlements/operations/${segment(operationId)}`));
  }
  reserveEntitlement(body: RequestOf<"reserveEntitlement">): Promise<EntitlementOperation> {
    return this.send("reserveEntitlement", "POST", this.app("/entitlements/reservations"), body);
  }
  /** `operationId` as stored: "consume:" and the reservation's ID. */
  confirmEntitlement(operationId: string): Promise<EntitlementOperation> {
    return this.send("confirmEntitlement", "POST", this.app(`/entitlements/operations/${segment(operationId)}/confirm`), {});
  }
  cancelEntitlement(operationId: string): Promise<EntitlementOperation> {
    return this.send("cancelEntitlement", "POST", this.app(`/entitlements/operations/${segment(operationId)}/cancel`), {});
  }
  createAdContext(body: RequestOf<"createAdContext">): Promise<AdContext> {
    return this.send("createAdContext", "POST", this.app("/ads/contexts"), body);
  }
  getAdContext(contextId: string): Promise<AdContext> {
    return this.send("getAdContext", "GET", this.app(`/ads/contexts/${segment(contextId)}`));
  }
  getAdReportStatus(contextId: string): Promise<ReportStatus> {
    return this.send("getAdReportStatus", "GET", this.app(`/ads/contexts/${segment(contextId)}/report-status`));
  }
  displayAd(contextId: string): Promise<AdContext> {
    return this.send("displayAd", "POST", this.app(`/ads/contexts/${segment(contextId)}/display`), {});
  }
  completeAd(contextId: string, body: RequestOf<"completeAd">): Promise<AdContext> {
    return this.send("completeAd", "POST", this.app(`/ads/contexts/${segment(contextId)}/complete`), body);
  }
  reservePromotionClaim(body: RequestOf<"reservePromotionClaim">): Promise<Claim> {
    return this.send("reservePromotionClaim", "POST", this.app("/promotion-claims"), body);
  }
  getPromotionClaim(claimId: string): Promise<Claim> {
    return this.send("getPromotionClaim", "GET", this.app(`/promotion-claims/${segment(claimId)}`));
  }
  confirmPromotionClaim(claimId: string): Promise<Claim> {
    return this.send("confirmPromotionClaim", "POST", this.app(`/promotion-claims/${segment(claimId)}/confirm`));
  }
  submitEvent(body: RequestOf<"submitEvent">): Promise<EventRecord> {
    return this.send("submitEvent", "POST", this.app("/events"), body);
  }
  getEvent(eventId: string): Promise<EventRecord> {
    return this.send("getEvent", "GET", this.app(`/events/${segment(eventId)}`));
  }
  retryEvent(eventId: string): Promise<ResultOf<"retryEvent">> {
    return this.send("retryEvent", "POST", this.app(`/events/${segment(eventId)}/retry`));
  }
  getSyncStatus(): Promise<SyncStatus> {
    return this.send("getSyncStatus", "GET", this.app("/sync-status"));
  }
}

/** The operator's side, for Node game servers only: the management token
 * disables and deletes players and grants rewards, so it must never ship in
 * a game client. */
export class ManagementClient extends BaseClient {
  constructor(options: ClientOptions & { managementToken: string }) {
    super(options, options.managementToken);
  }

  healthz(): Promise<ResultOf<"healthz">> {
    return this.send("healthz", "GET", "/healthz", undefined, false);
  }
  readyz(): Promise<ResultOf<"readyz">> {
    return this.send("readyz", "GET", "/readyz", undefined, false);
  }
  getAccount(userId: string): Promise<AccountStatus> {
    return this.send("getAccount", "GET", this.app(`/management/users/${segment(userId)}`));
  }
  disableAccount(userId: string, body: RequestOf<"disableAccount">): Promise<AccountStatus> {
    return this.send("disableAccount", "POST", this.app(`/management/users/${segment(userId)}/disable`), body);
  }
  enableAccount(userId: string, body: RequestOf<"enableAccount">): Promise<AccountStatus> {
    return this.send("enableAccount", "POST", this.app(`/management/users/${segment(userId)}/enable`), body);
  }
  deleteAccount(userId: string, body: RequestOf<"deleteAccount">): Promise<AccountStatus> {
    return this.send("deleteAccount", "POST", this.app(`/management/users/${segment(userId)}/delete`), body);
  }
  revokeAccountSessions(userId: string, body: RequestOf<"revokeAccountSessions">): Promise<AccountStatus> {
    return this.send("revokeAccountSessions", "POST", this.app(`/management/users/${segment(userId)}/revoke`), body);
  }
  grantEntitlement(body: RequestOf<"grantEntitlement">): Promise<EntitlementOperation> {
    return this.send("grantEntitlement", "POST", this.app("/management/entitlements/grant"), body);
  }
  /** Relays an ad network's verification callback: `rawQuery` is the query
   * string the network called the game server with. */
  forwardAdCallback(placement: string, body: RequestOf<"forwardAdCallback">): Promise<ResultOf<"forwardAdCallback">> {
    return this.send("forwardAdCallback", "POST", this.app(`/ads/callbacks/${segment(placement)}`), body);
  }
}
