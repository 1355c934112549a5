/*
 * Builds short-lived X.509 certificates in memory with OpenSSL and hands them out as PEM text. One
 * routine, make_cert, makes both the CA and the server certificates; the CA keeps its key and
 * certificate so that issue can sign with them later. A failed step goes through check, which
 * throws.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace velmora::test {
namespace {

// These deleters free the OpenSSL objects when check throws halfway through.
struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free {
  void operator()(X509* p) const { X509_free(p); }
};
struct bio_free {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ext_free {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, ext_free>;

void check(bool ok, char const* what) {
  if (!ok) throw std::runtime_error(std::string("test_ca: ") + what + " failed");
}

pkey_ptr make_key() {
  pkey_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

bool is_ip(std::string const& s) {
  // 16 bytes hold the larger of the two results, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void add_ext(X509* cert, X509* issuer, int nid, std::string const& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject's and
  // issuer's certificates, so the public key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `subject_key`, signed by `signer_key` as `issuer` (itself when null).
x509_ptr make_cert(EVP_PKEY* subject_key, std::string const& common_name, X509* issuer,
                   EVP_PKEY* signer_key, bool ca, std::vector<std::string> const& names) {
  x509_ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "RAND_bytes");
  // With the top bit clear, the serial's DER form needs no extra leading zero byte and stays
  // within 16 bytes.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial_number = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(serial_number != nullptr, "BN_bin2bn");
  // Writes into the serial the certificate already owns, so the result must not be freed here. The
  // BIGNUM is released before the check, which may throw.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
  BN_free(serial_number);
  check(serial != nullptr, "BN_to_ASN1_INTEGER");
  // Starting an hour back tolerates a small clock difference between the peers.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<unsigned char const*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  X509* const issuer_cert = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "X509_set_pubkey");

  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // Must follow the subject key identifier: in a self-signed certificate the issuer is this same
  // certificate, and its key identifier is read from there.
  add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (auto const& n : names) {
      if (!san.empty()) san += ',';
      san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all the fields and extensions above. It
  // returns the signature's size, hence the test for more than zero.
  check(X509_sign(cert.get(), signer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The BIO still owns this memory, so the text is copied before the caller frees it.
  long const n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_to_pem(X509* cert) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and a server can load it without a
  // passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

}  // namespace

struct test_ca::keys {
  pkey_ptr key;
  x509_ptr cert;
};

test_ca::test_ca(std::string const& common_name) : keys_(std::make_unique<keys>()) {
  keys_->key = make_key();
  keys_->cert = make_cert(keys_->key.get(), common_name, nullptr, keys_->key.get(), true, {});
  cert_pem_ = cert_to_pem(keys_->cert.get());
}

// Defined here, where `keys` is complete, since unique_ptr needs the full type to delete it.
test_ca::~test_ca() = default;

// Each call makes a new key. With no names the common name is "server" and no subjectAltName is
// added.
tls_identity test_ca::issue(std::vector<std::string> const& names) const {
  auto key = make_key();
  auto cert = make_cert(key.get(), names.empty() ? "server" : names.front(), keys_->cert.get(),
                        keys_->key.get(), false, names);
  return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

tls_identity self_signed_identity(std::vector<std::string> const& names) {
  auto key = make_key();
  // The null issuer makes the certificate its own issuer, signed with its own key, but still
  // marked CA:FALSE.
  auto cert = make_cert(key.get(), names.empty() ? "server" : names.front(), nullptr, key.get(),
                        false, names);
  return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

}  // namespace velmora::test
