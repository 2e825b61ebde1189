/*
 * Provides a TLS identity kept in the state folder: a self-signed CA and a server certificate for
 * the loopback address that it signs. ensure_tls loads each certificate with its key, keeps the
 * pair while its checks hold, and otherwise makes and stores a new one. The CA is settled first,
 * because the server certificate is judged against it and a new CA brings a new server
 * certificate. A pair that cannot be loaded counts as absent, whereas a failure to make one
 * throws.
 */
#include "community/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "community/atomic_file.hpp"
#include "community/openssl_handles.hpp"

namespace pellomire::community {

namespace {

using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpensslDeleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpensslDeleter<X509_EXTENSION_free>>;

constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
// A certificate must outlast the moment of the check by more than this, or it is replaced.
constexpr long kRenewMarginSeconds = 24L * 3600;
constexpr long kBackdateSeconds = 3600;  // tolerate a client clock a little behind ours

struct Pair {
  X509Ptr cert;
  KeyPtr key;
};

// Gives nothing when a file is missing, does not parse, or holds a key that does not belong to the
// certificate; the caller then makes a new pair.
std::optional<Pair> load_pair(const std::filesystem::path& cert_path,
                              const std::filesystem::path& key_path) {
  auto cert_pem = read_file(cert_path);
  auto key_pem = read_file(key_path);
  if (!cert_pem || !key_pem) return std::nullopt;
  // The BIO reads the string's memory without copying it, so the strings must outlive both BIOs.
  BioPtr cb(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  BioPtr kb(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!cb || !kb) return std::nullopt;
  Pair p{X509Ptr(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)),
         KeyPtr(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr))};
  // Errors left in the queue would be reported by a later openssl_failure, which takes the oldest
  // one.
  ERR_clear_error();
  if (!p.cert || !p.key || X509_check_private_key(p.cert.get(), p.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return p;
}

// With the margin of a day, a certificate with 23 hours left is refused and one with 25 hours left
// is kept. A time that cannot be read gives 0, which fails either comparison.
bool in_date(const X509* cert, std::time_t now) {
  std::time_t renew_at = now + kRenewMarginSeconds;
  // X509_cmp_time gives -1 when the certificate's time lies before the one given, 0 on error.
  return X509_cmp_time(X509_get0_notBefore(cert), &now) == -1 &&
         X509_cmp_time(X509_get0_notAfter(cert), &renew_at) == 1;
}

bool good_ca(const Pair& ca, std::time_t now) {
  return X509_check_ca(ca.cert.get()) >= 1 && in_date(ca.cert.get(), now);
}

// X509_check_issued only compares what the two certificates say of each other, such as names and
// key identifiers; X509_verify shows that the CA's key really made the signature. The address and
// the name are both checked because clients may connect by either.
bool good_server(const Pair& server, const Pair& ca, std::time_t now) {
  bool ok = in_date(server.cert.get(), now) &&
            X509_check_issued(ca.cert.get(), server.cert.get()) == X509_V_OK &&
            X509_verify(server.cert.get(), X509_get0_pubkey(ca.cert.get())) == 1 &&
            X509_check_ip_asc(server.cert.get(), "127.0.0.1", 0) == 1 &&
            X509_check_host(server.cert.get(), "localhost", 0, 0, nullptr) == 1;
  ERR_clear_error();
  return ok;
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) openssl_failure("cannot generate an EC P-256 key");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends it after the
  // extensions already there.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    openssl_failure(fmt::format("cannot add the certificate extension {}", value));
}

// A certificate for `key` with the given subject, valid from a little before `now` for `days`,
// signed by `issuer` (itself when null) with `issuer_key`; `extensions` are (nid, value) pairs.
X509Ptr new_cert(EVP_PKEY* key, const char* common_name, long days, std::time_t now, X509* issuer,
                 EVP_PKEY* issuer_key,
                 std::initializer_list<std::pair<int, const char*>> extensions) {
  X509Ptr cert(X509_new());
  if (!cert) openssl_failure("cannot make a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  // The two masks keep the first byte between 0x40 and 0x7f: a drawn 0xff becomes 0x7f and 0x00
  // becomes 0x40, so the number takes exactly 16 bytes.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) openssl_failure("cannot draw a serial number");
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x40;  // and of full length
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    openssl_failure("cannot set the serial number");

  std::time_t start = now;
  // Both ends count from `now`, so the whole span is `days` plus the backdated hour.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, &start))
    openssl_failure("cannot set the validity");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Pellomire demo community"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The issuer name is copied, so a self-signed certificate needs its own name complete before
  // this call.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) openssl_failure("cannot set the public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extensions are worked out from these certificates: the subject key identifier hashes the
  // public key set above, and the authority key identifier is taken from the issuer's, so the key
  // must be set first and the CA must carry an identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions)
    add_ext(cert.get(), &ctx, nid, value);

  // Signing comes last because the signature covers all the fields above; a later change would
  // invalidate it. Success returns the signature's length, hence the test for above zero.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
    openssl_failure("cannot sign the certificate");
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) openssl_failure("cannot write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and is not null-terminated, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase write the key unencrypted, so that load_pair can read it back
  // without a prompt; store therefore limits the file to its owner.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    openssl_failure("cannot write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The key goes first: a start interrupted between the two files leaves a certificate that does
// not match its key, which the next start replaces.
void store(const Pair& p, const std::filesystem::path& cert_path,
           const std::filesystem::path& key_path) {
  write_file_atomic(key_path, key_pem(p.key.get()), 0600);
  write_file_atomic(cert_path, cert_pem(p.cert.get()), 0644);
}

}  // namespace

TlsIdentity ensure_tls(const std::filesystem::path& state_dir,
                       std::chrono::system_clock::time_point now_point) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("cannot create the state folder {}: {}", state_dir.string(), ec.message()));
  // An absolute path keeps the returned CA path valid if the working directory changes later.
  const auto dir = std::filesystem::absolute(state_dir);
  // Taken once the folder exists and held until the return, so that loading, checking and
  // replacing the files form one step.
  FolderLock lock(dir);
  const std::time_t now = std::chrono::system_clock::to_time_t(now_point);

  auto ca = load_pair(dir / kCaFile, dir / kCaKeyFile);
  bool new_ca = !ca || !good_ca(*ca, now);
  if (new_ca) {
    KeyPtr key = new_key();
    X509Ptr cert =
        new_cert(key.get(), "Pellomire demo community CA", kCaDays, now, nullptr, key.get(),
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}});
    ca = Pair{std::move(cert), std::move(key)};
    store(*ca, dir / kCaFile, dir / kCaKeyFile);
  }

  // A new CA has a new key, which cannot have signed the stored server certificate, so that one is
  // not even loaded.
  auto server = new_ca ? std::nullopt : load_pair(dir / kServerFile, dir / kServerKeyFile);
  if (!server || !good_server(*server, *ca, now)) {
    KeyPtr key = new_key();
    X509Ptr cert = new_cert(key.get(), "localhost", kServerDays, now, ca->cert.get(), ca->key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    server = Pair{std::move(cert), std::move(key)};
    store(*server, dir / kServerFile, dir / kServerKeyFile);
  }

  // The CA is handed out as a path, the server's certificate and key as PEM text from memory, so
  // they match each other whatever later happens to the files.
  return {dir / kCaFile, cert_pem(server->cert.get()), key_pem(server->key.get())};
}

}  // namespace pellomire::community
