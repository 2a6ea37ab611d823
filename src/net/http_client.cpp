#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "net/transfer_pool.h"
#include "net/trust_store.h"

namespace velkin::net {
namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An easy handle attached to a multi handle, detached on every way out.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      throw base::Error("http client setup failed");
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw base::Error("http client initialization failed");
    }
  });
}

// Every connection verifies its peer against the process's one loaded trust
// store instead of libcurl loading the system bundle for it.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = process_trust_store().current();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  return CURLE_OK;
}

struct Transfer {
  const base::Context& ctx;
  std::size_t max_body_bytes;
  ClientResponse response;
  // The status line seen last was an interim (1xx) one.
  bool interim = false;
  // The final answer's header section is complete: what fails from here on
  // fails while reading the body.
  bool head_done = false;
};

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = t.max_body_bytes - t.response.body.size();
  if (n > room) {
    t.response.body.append(data, room);
    t.response.body_truncated = true;
    return 0;  // ends the transfer: nobody wants the rest
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& headers = transfer.response.headers;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A status line starts a response; what an interim 1xx carried is dropped.
  if (line.starts_with("HTTP/")) {
    headers = Headers();
    const auto space = line.find(' ');
    transfer.interim =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    return n;
  }
  // The empty line ends a header section.
  if (line.empty()) {
    if (!transfer.interim) transfer.head_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
      line.front() == '\t') {
    return n;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.add(line.substr(0, colon), value);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.done() ? 1 : 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Header lines as libcurl takes them. Values must not break the request
// framing. libcurl drops "Name:" and sends "Name;" as an empty header, and
// adds defaults of its own that callers did not ask for.
std::unique_ptr<curl_slist, SlistFree> header_list(const Headers& headers, bool has_body) {
  std::unique_ptr<curl_slist, SlistFree> list;
  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw base::Error("http client setup failed");
    (void)list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : headers.all()) {
    if (!is_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw base::Error("invalid http request header");
    }
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 1-second wait for a "100 Continue" that many servers never send.
  if (!headers.has("Expect")) append("Expect:");
  if (has_body && !headers.has("Content-Type")) append("Content-Type:");
  return list;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK)
    throw base::Error("http client setup failed");
}

}  // namespace

Client::Client(std::chrono::milliseconds total_timeout, std::size_t max_idle_connections)
    : total_timeout_(std::max(total_timeout, std::chrono::milliseconds(1))),
      pool_(std::make_shared<TransferPool>(max_idle_connections)) {
  global_init();
}

ClientResponse Client::send(const base::Context& ctx, const ClientRequest& request,
                            std::size_t max_body_bytes) const {
  ctx.check();
  if (!is_token(request.method)) throw base::Error("invalid http request method");

  // The exchange ends at the earlier of the total timeout and the Context's
  // deadline; when the deadline is the nearer one, libcurl's timeout is the
  // Context's error.
  auto limit = total_timeout_;
  bool context_bound = false;
  if (const auto left = ctx.remaining()) {
    const auto ms = std::max(std::chrono::floor<std::chrono::milliseconds>(*left),
                             std::chrono::milliseconds(1));
    if (ms < limit) {
      limit = ms;
      context_bound = true;
    }
  }

  const bool head = request.method == "HEAD";
  const bool has_body = !head && (!request.body.empty() || request.method == "POST" ||
                                  request.method == "PUT" || request.method == "PATCH");
  Transfer transfer{ctx, max_body_bytes, {}};
  const auto headers = header_list(request.headers, has_body);
  // A pooled handle brings the open connection of an earlier exchange, when
  // libcurl finds it fit and alive; otherwise it connects afresh.
  std::unique_ptr<TransferHandle> handle = pool_->take(origin_of(request.url));
  CURL* h = handle->easy();

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &transfer);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is not the peer's: keep it out of the header
  // section that tells a body failure apart.
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &transfer);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);

  // libcurl loads nothing itself: the shared store replaces what it would
  // have loaded (see process_trust_store).
  set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);

  if (head) {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The multi interface lets the Context's end wake the wait at once instead
  // of at libcurl's next progress call.
  CURLcode result = CURLE_OK;
  {
    CURLM* multi = handle->multi();
    const Attachment attachment(multi, h);
    const auto wake = ctx.on_done([multi] { curl_multi_wakeup(multi); });

    int running = 1;
    while (running != 0 && !ctx.done()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        throw base::Error("http request failed");
      }
      if (running != 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        throw base::Error("http request failed");
      }
    }
    if (running != 0) ctx.check();

    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  if (result == CURLE_WRITE_ERROR && transfer.response.body_truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    if (result == CURLE_ABORTED_BY_CALLBACK || ctx.done()) ctx.check();
    if (result == CURLE_OPERATION_TIMEDOUT && context_bound) {
      throw base::ContextError(base::ContextError::Kind::DeadlineExceeded);
    }
    const std::string text = std::string("http request failed: ") + curl_easy_strerror(result);
    if (transfer.head_done) throw BodyError(text);
    throw base::Error(text);
  }

  // libcurl takes a connection closed inside the header section for the end
  // of an empty answer; it is no answer.
  if (!transfer.head_done) {
    throw base::Error(std::string("http request failed: ") + curl_easy_strerror(CURLE_RECV_ERROR));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // Only a handle whose exchange completed is kept: after any failure its
  // connection goes with it. A cut-off body was aborted, and libcurl has
  // closed that connection already. The reset drops the pointers into this
  // call's data; the connection stays.
  if (!transfer.response.body_truncated) {
    curl_easy_reset(h);
    pool_->give_back(std::move(handle));
  }
  return std::move(transfer.response);
}

}  // namespace velkin::net
