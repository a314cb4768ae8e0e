// The files of db, dbx and dbt as the commands read them: a certificate, signature lists, an
// efivarfs variable or an authenticated update, and an efivarfs directory. Every list is read
// strictly (sizes that hold together, entries of the size their type gives, certificates that
// fill their entries): a file the driver would walk differently from what it says is refused,
// naming the list and its file offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dxe_emu {

// An authenticated update's own signature, as shown (not judged).
struct DatabaseUpdate {
  std::string file, database;
  std::string time;                  // of the EFI_TIME in its header
  std::vector<std::string> signers;  // subjects of the signing certificates
  std::string error;                 // the signature could not be read
};

// The first fault of data[0..size) read as signature lists, which start at `base` in the file:
// "list N (TYPE) at file offset O: ..."; empty when every list holds together.
std::string SignatureListProblem(const uint8_t *data, size_t size, size_t base);

// A file's bytes as a database (signature lists); nothing, with *why naming the file, when they
// are none of the forms above or do not hold together. *update is set for an authenticated update.
std::optional<std::vector<uint8_t>> DatabaseFile(const std::string &file, const std::vector<uint8_t> &bytes,
                                                 std::optional<DatabaseUpdate> *update, std::string *why);

// The variables of an efivarfs directory the commands read: db, dbx, dbt (vendor
// d719b2cb-3d3a-4596-a3bc-dad00e67656f), SecureBoot and AuditMode (8be4df61-93ca-11d2-aa0d-
// 00e098032b8c), each in a NAME-GUID file, the GUID in either case. A variable without a file is
// absent; two files for one variable, or a file that cannot be read (a dangling link, say), are refused.
struct Efivars {
  std::optional<std::vector<uint8_t>> databases[3];  // db, dbx, dbt: the lists after the attributes
  int secureBoot = -1, auditMode = -1;               // -1: absent (or empty)
};
std::optional<Efivars> ReadEfivars(const std::string &dir, std::string *why);

// A --db/--dbx/--dbt argument as the commands read it (a file as DatabaseFile reads it,
// sha256:HEX and the like, x509-sha256:HEX@TIME), as signature-list bytes; nothing (with *why)
// when it cannot be read. *update is set for an authenticated update.
std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::optional<DatabaseUpdate> *update,
                                                     std::string *why);
std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::string *why);

}  // namespace dxe_emu
