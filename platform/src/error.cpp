/*
 * Turns errno values and std::error_code into Error objects whose root cause keeps the code, so a
 * caller can ask for the number later as well as the text. from_errno puts its number in the
 * generic category and goes through from_error_code, which picks the message and stores the code
 * as an OsErrorCause. os_errno finds that cause again by its type, and full joins the message
 * layers into one line.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// The category stays with the number, because a value is an errno only in the generic or system
// category.
struct OsErrorCause {
  std::error_code code;
};

// What a person reads under the app's own texts; errnos without one here keep the system's text.
std::string_view portuguese_text(int value) {
  switch (value) {
    case ENOENT: return "o ficheiro ou a pasta não existe";
    case EACCES: return "permissão negada";
    case EPERM: return "operação não permitida";
    case EEXIST: return "já existe";
    case ENOTDIR: return "não é uma pasta";
    case EISDIR: return "é uma pasta";
    case ENOTEMPTY: return "a pasta não está vazia";
    case ENOSPC: return "não há espaço livre no disco";
    case EDQUOT: return "a quota de disco foi excedida";
    case EROFS: return "o sistema de ficheiros é só de leitura";
    case ELOOP: return "demasiados níveis de ligações simbólicas";
    case ENAMETOOLONG: return "o nome é demasiado longo";
    case EXDEV: return "não é possível mover entre sistemas de ficheiros diferentes";
    case EBUSY: return "o recurso está ocupado";
    case ETXTBSY: return "o ficheiro está em uso";
    case EMFILE:
    case ENFILE: return "demasiados ficheiros abertos";
    case EINVAL: return "argumento inválido";
    case EIO: return "erro de leitura ou escrita no dispositivo";
    case ENOMEM: return "memória insuficiente";
    case EAGAIN: return "recurso temporariamente indisponível";
    case EINTR: return "a operação foi interrompida";
    case ENOEXEC: return "não é um programa executável";
    case ESRCH: return "o processo não existe";
    case EPIPE: return "a ligação foi interrompida";
    case ECONNREFUSED: return "ligação recusada";
    case ECONNRESET: return "a ligação foi reposta pelo outro lado";
    case ETIMEDOUT: return "o tempo de espera esgotou";
    case EADDRINUSE: return "o endereço já está em uso";
    case ENOTCONN: return "sem ligação";
    default: return {};
  }
}
}  // namespace

Error Error::from_errno(int errno_value) {
  return from_error_code(std::error_code(errno_value, std::generic_category()));
}

Error Error::from_error_code(std::error_code code) {
  std::string text = code.message();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    // An empty view means there is no own text, so code.message() stays.
    if (const std::string_view own = portuguese_text(code.value()); !own.empty()) text = own;
  }
  return with_cause(OsErrorCause{code}, std::move(text));
}

// Returns 0 both when the root cause has another type and when the code's category does not hold
// errnos.
int Error::os_errno() const {
  const auto* cause = root_as<OsErrorCause>();
  if (cause == nullptr) return 0;
  const auto& category = cause->code.category();
  if (category == std::generic_category() || category == std::system_category()) return cause->code.value();
  return 0;
}

std::string Error::full() const {
  std::string out;
  // Walks messages_ from last to first, so {"a", "b"} gives "b: a"; no messages give an empty
  // string.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace platform
