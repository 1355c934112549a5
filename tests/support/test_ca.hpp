#pragma once
// A certificate authority made at run time for TLS tests: no key or
// certificate files are shipped. Trust it in a client only through the
// client's test seam (net::tls_options::extra_ca_pem).
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

// What a TLS server presents: its certificate (PEM, leaf first) and key (PEM).
struct tls_identity {
  std::string cert_chain_pem;
  std::string key_pem;
};

class test_ca {
 public:
  // A fresh EC P-256 CA named `common_name`, valid from an hour ago for a day.
  explicit test_ca(std::string const& common_name = "Velmora Test CA");
  ~test_ca();
  test_ca(test_ca const&) = delete;
  test_ca& operator=(test_ca const&) = delete;

  std::string const& cert_pem() const { return cert_pem_; }

  // A server certificate signed by this CA for `names`: each entry that is an
  // IP address becomes an IP subjectAltName, every other a DNS one; the first
  // is also the subject's common name. Extended key usage: serverAuth.
  tls_identity issue(std::vector<std::string> const& names) const;
  // issue({"localhost", "127.0.0.1"})
  tls_identity issue_localhost() const { return issue({"localhost", "127.0.0.1"}); }

 private:
  struct keys;
  std::unique_ptr<keys> keys_;
  std::string cert_pem_;
};

// A self-signed server certificate for `names`, trusted by nobody.
tls_identity self_signed_identity(std::vector<std::string> const& names);

}  // namespace velmora::test
