#pragma once

// Loading the certificate and key files of an HTTPS server.

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace velkin::net {

// Reads both PEM files, checks that they hold a certificate and a matching
// private key, and makes a server context for TLS 1.2 or newer offering
// HTTP/1.1 by ALPN; TLS 1.2 offers only ECDHE key exchanges with AEAD
// ciphers. Throws Error with the file or TLS reason.
std::unique_ptr<boost::asio::ssl::context> load_tls(const std::string& cert_file,
                                                    const std::string& key_file);

}  // namespace velkin::net
