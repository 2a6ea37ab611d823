#pragma once

#include <string>

namespace velkin::testing {

struct TestCertificates {
  std::string ca_file;    // the CA certificate, PEM
  std::string cert_file;  // server certificate for localhost, 127.0.0.1 and ::1, PEM
  std::string key_file;   // its private key, PEM (PKCS#8)
};

enum class KeyKind { Ec, Rsa };

// Creates a throwaway CA and a server certificate signed by it, valid from an
// hour ago for a week, and writes them as ca.pem, server.pem and
// server-key.pem into `dir`. The server key is P-256 or RSA-2048. Throws
// std::runtime_error on failure.
TestCertificates make_test_certificates(const std::string& dir, KeyKind server_key = KeyKind::Ec);

}  // namespace velkin::testing
