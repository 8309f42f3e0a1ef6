#pragma once
// Which window may send which command from which page: the one decision every call gets, before
// its command is looked up. Built once from three capabilities (the main window, the sign-in
// window, the editor windows) and never changed afterwards, so decisions need no lock. Plain C++:
// the shell and the command dispatcher both ask it.
//
// Three rules sit beside the grant table, because the sign-in and editor windows show pages of the
// service's web application, and those are outside this program's control:
//   - of the host's commands a remote page may send only a few, from one window (the sign-in
//     page signs in and reads who is signed in);
//   - host events ("sync:...", "app:...") reach only local pages (the embedded page);
//   - a remote page may close only its own window, whatever its grants say.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace halvex_desktop::access {

// A remote page context: scheme, host and port must equal the page's (no port = the scheme's
// default); every path, query and fragment matches.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::optional<int> port;
};

// Who sent a command: the window's label and the top frame's address at the time.
struct Caller {
  std::string window_label;
  std::string page_url;
};

struct Grant {
  std::string window_pattern;       // glob over the whole label; "*" is any run, none included
  std::optional<UrlPattern> remote;  // nullopt: the local page only
};

struct Capability {
  std::string window_pattern;
  bool local = false;
  std::vector<UrlPattern> remote;
  std::vector<std::string> keys;
};

// The origins the capabilities name.
struct GrantOrigins {
  std::string service_domain;  // "halvex.example": https://halvex.example and https://www.halvex.example
  // The web application's development server on loopback (plain http, port 3000, by name and by
  // address) as a context of the sign-in and editor windows. Only a development build sets it: in
  // the product any local process listening on that port could sign the desktop in.
  bool development_origins = false;
};

// The host commands a remote page may send, and the one window it may send them from.
struct RemoteHostCommands {
  std::string window_label;
  std::vector<std::string> names;
};

// The refusal of every call the access control does not allow: "Command <key> not allowed by ACL".
std::string refusal_text(std::string_view key);

class AccessControl;

// A call the access control let through: who sent it and which key. Only AccessControl::admit
// makes one, so a handler that takes it has nothing left to decide.
class Admitted {
 public:
  const Caller& caller() const { return caller_; }
  const std::string& key() const { return key_; }
  bool from_local_page() const { return local_page_; }

 private:
  friend class AccessControl;
  Admitted(Caller caller, std::string key, bool local_page)
      : caller_(std::move(caller)), key_(std::move(key)), local_page_(local_page) {}

  Caller caller_;
  std::string key_;
  bool local_page_;
};

class AccessControl {
 public:
  // `local_origin` is the embedded page's origin, e.g. "halvex://localhost": a page whose address
  // is that origin followed by "/" and anything is local.
  AccessControl(std::string local_origin, const std::vector<Capability>& capabilities,
                RemoteHostCommands remote_host_commands = {});

  // The product's table (grant_table.hpp): the main window, "oauth-desktop" and "editor-*".
  static AccessControl product(std::string local_origin, const GrantOrigins& origins);

  // Allowed, or the error refusal_text(key). Keys beginning with "plugin:" need a grant; any
  // other key is a host command: the local page of a window that a capability covers may send
  // every one; a remote page that a capability covers only the remote host commands, and only
  // from their window.
  platform::Status decide(std::string_view key, const Caller& caller) const;

  // As decide(), for a call that can only be a host command: a "plugin:" key is refused.
  platform::Status decide_host_command(std::string_view name, const Caller& caller) const;

  // decide(), and the call as admitted.
  platform::Result<Admitted> admit(std::string_view key, Caller caller) const;

  // As decide(), for a command that closes the window labelled `target`: a remote page is also
  // refused unless `target` is its own window.
  platform::Status decide_close(std::string_view key, const Caller& caller, std::string_view target) const;

  // Whether host events may be delivered to this page.
  bool receives_host_events(const Caller& caller) const { return is_local(caller.page_url); }

  // Whether a capability covers this page in this window: its label matches the capability's
  // window pattern and the page is local or of one of its origins. A window shows no other page.
  bool covers_page(const Caller& caller) const;

  bool is_local(std::string_view page_url) const;
  std::size_t key_count() const { return grants_.size(); }
  const std::vector<Grant>* grants_for(std::string_view key) const;

 private:
  bool grant_matches(const Grant& grant, const Caller& caller) const;
  bool capability_matches(const Capability& capability, const Caller& caller) const;

  std::string local_origin_;
  std::vector<Capability> capabilities_;
  RemoteHostCommands remote_host_commands_;
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// Glob over a whole text; "*" matches any run of characters, none included.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether `url` has exactly the pattern's scheme, host and port (default port when none is given).
bool url_matches(const UrlPattern& pattern, std::string_view url);

}  // namespace halvex_desktop::access
