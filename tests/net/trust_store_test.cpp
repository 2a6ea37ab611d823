/*
 * Checks that TrustStore::current builds one X509_STORE and returns that same pointer until a
 * watched file changes, and then builds a new one. The test first trusts a system PEM. It then
 * writes a second CA into the extra bundle and then deletes the system file, checking the load
 * count and store contents after each step. A store built from paths that do not exist is still
 * non-null and has no certificates.
 */
#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velkin::net {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Counts every object in the store, CRLs included, so it equals the certificate count only while
// no CRLs are loaded.
int certificates(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

TEST(TrustStore, OneLoadServesEveryCallerUntilAFileChanges) {
  testing::TempDir first_ca, second_ca, dir;
  const std::string first =
      testing::read_file(testing::make_test_certificates(first_ca.path()).ca_file);
  const std::string second =
      testing::read_file(testing::make_test_certificates(second_ca.path()).ca_file);
  const std::string system = dir.write("system.pem", first);
  // The extra bundle starts empty, so the first load holds only the system CA: one object.
  const std::string extra = dir.write("extra.pem", "");
  TrustStore trust(system, dir.path(), extra);

  const StorePtr a(trust.current());
  const StorePtr b(trust.current());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(trust.loads(), 1);
  EXPECT_EQ(certificates(a.get()), 1);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(a.get()));
  EXPECT_NE(flags & X509_V_FLAG_TRUSTED_FIRST, 0u);
  EXPECT_NE(flags & X509_V_FLAG_PARTIAL_CHAIN, 0u);

  // The extra bundle's certificates join the system's.
  testing::replace_file(extra, second);
  const StorePtr c(trust.current());
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(trust.loads(), 2);
  EXPECT_EQ(certificates(c.get()), 2);
  EXPECT_EQ(certificates(a.get()), 1) << "a store handed out earlier stays as it was";

  // A file that goes away is a change too; what is missing adds nothing.
  ASSERT_EQ(std::remove(system.c_str()), 0);
  const StorePtr d(trust.current());
  EXPECT_EQ(trust.loads(), 3);
  // With the system file gone, only the extra bundle's CA remains: one object.
  EXPECT_EQ(certificates(d.get()), 1);
  const StorePtr e(trust.current());
  EXPECT_EQ(e.get(), d.get());

  TrustStore nothing(dir.file("missing.pem"), dir.file("missing"), "");
  const StorePtr empty(nothing.current());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(certificates(empty.get()), 0);
}

}  // namespace
}  // namespace velkin::net
