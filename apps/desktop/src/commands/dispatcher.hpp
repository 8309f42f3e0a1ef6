#pragma once
// The one handler of the program's own commands. A call names a command, carries its caller (the
// window and the page that sent it) and its arguments; it is checked against the grants, looked
// up by its exact name (commands/command_table.hpp), decoded into the command's argument struct
// and run as a task of its own, so a slow command never holds up the thread that delivers calls
// or any other command.
//
// Only the application's own page may use every command. The service's sign-in page (a remote
// page in the "oauth-desktop" window) may sign in and read the session, never see the user
// token; every other remote page is refused. Neither arguments nor replies are ever logged: they
// carry tokens.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"
#include "commands/command_table.hpp"
#include "commands/reply.hpp"
#include "commands/services.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "access/access_control.hpp"

namespace halvex_desktop::commands {

using access::Caller;

class Dispatcher {
 public:
  // Where the call tasks run; null: the shared runtime's executor.
  Dispatcher(access::AccessControl access, Services services, std::optional<platform::runtime::Executor> executor = {});

  // The whole call: grants, name, arguments, body.
  platform::runtime::Async<Reply> invoke(Caller caller, std::string name, Arguments args) const;

  // A call from a caller the dispatcher decides on itself: a refusal or an unknown name is
  // answered here at once; a known command is answered by a task of its own. `reply` gets the
  // compact JSON text of the reply, or the failure text.
  using ReplyTo = std::function<void(platform::Result<std::string>)>;
  void dispatch(Caller caller, std::string name, platform::json::Json args, ReplyTo reply) const;

  // As dispatch(), for a call the shell's access control has already admitted.
  void dispatch_admitted(access::Admitted call, platform::json::Json args, ReplyTo reply) const;

  // The handler the shell registers: dispatch_admitted().
  std::function<void(access::Admitted, platform::json::Json, ReplyTo)> shell_handler() const;

 private:
  struct Shared {
    access::AccessControl access;
    std::shared_ptr<const Services> services;
    platform::runtime::Executor executor;
  };
  // A call the access control let through, with its command's row.
  struct Admitted {
    const CommandEntry* entry;
    CallScope scope;
  };
  static std::expected<Admitted, std::string> admit(const Shared& shared, const Caller& caller,
                                                    std::string_view name);
  static std::expected<Admitted, std::string> look_up(std::string_view name, bool local_page);
  static platform::runtime::Async<Reply> run(std::shared_ptr<const Shared> shared, Admitted call, Arguments args);
  void start(std::expected<Admitted, std::string> call, std::string name, Arguments args, ReplyTo reply) const;

  std::shared_ptr<const Shared> shared_;
};

std::string not_found_text(std::string_view name);

}  // namespace halvex_desktop::commands
