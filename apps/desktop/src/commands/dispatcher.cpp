#include "commands/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

Async<Reply> refused(std::string why) { co_return std::unexpected(std::move(why)); }

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::dispatcher");
  return instance;
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(access::AccessControl access, Services services,
                       std::optional<platform::runtime::Executor> executor) {
  auto shared = std::make_shared<Shared>(Shared{
      std::move(access), std::make_shared<const Services>(std::move(services)),
      executor ? *executor : platform::runtime::Runtime::shared().executor()});
  shared_ = std::move(shared);
}

std::expected<Dispatcher::Admitted, std::string> Dispatcher::admit(const Shared& shared, const Caller& caller,
                                                                   std::string_view name) {
  if (auto granted = shared.access.decide_host_command(name, caller); !granted) {
    return std::unexpected(granted.error().full());
  }
  return look_up(name, shared.access.is_local(caller.page_url));
}

std::expected<Dispatcher::Admitted, std::string> Dispatcher::look_up(std::string_view name, bool local_page) {
  // The shell's own keys are never a command of the table.
  if (name.starts_with("plugin:")) return std::unexpected(access::refusal_text(name));
  const auto* entry = find_command(name);
  if (entry == nullptr) return std::unexpected(not_found_text(name));
  return Admitted{entry, CallScope{.remote = !local_page}};
}

Async<Reply> Dispatcher::run(std::shared_ptr<const Shared> shared, Admitted call, Arguments args) {
  auto body = call.entry->start(shared->services, call.scope, args);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await std::move(*body);
}

Async<Reply> Dispatcher::invoke(Caller caller, std::string name, Arguments args) const {
  auto admitted = admit(*shared_, caller, name);
  if (!admitted) return refused(std::move(admitted).error());
  return run(shared_, *admitted, std::move(args));
}

namespace {

Async<void> answer_when_done(Async<Reply> work, std::string name, Dispatcher::ReplyTo reply) {
  Reply result;
  try {
    result = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->error("[halvex] comando {} falhou: {}", name, e.what());
    result = std::unexpected(fmt::format("command {} failed", name));
  } catch (const std::exception& e) {
    logger()->error("[halvex] comando {} falhou: {}", name, e.what());
    result = std::unexpected(fmt::format("command {} failed", name));
  }
  if (result) {
    reply(platform::json::compact(*result));
  } else {
    reply(platform::fail(std::move(result).error()));
  }
}

}  // namespace

void Dispatcher::start(std::expected<Admitted, std::string> call, std::string name, Arguments args,
                       ReplyTo reply) const {
  // Refusals are answered on the delivering thread; no task is started for them.
  if (!call) return reply(platform::fail(std::move(call).error()));
  auto work = run(shared_, *call, std::move(args));
  platform::runtime::spawn(shared_->executor, answer_when_done(std::move(work), std::move(name), std::move(reply)))
      .detach();
}

void Dispatcher::dispatch(Caller caller, std::string name, Json args, ReplyTo reply) const {
  auto call = admit(*shared_, caller, name);
  start(std::move(call), std::move(name), Arguments(std::move(args)), std::move(reply));
}

void Dispatcher::dispatch_admitted(access::Admitted call, Json args, ReplyTo reply) const {
  auto found = look_up(call.key(), call.from_local_page());
  start(std::move(found), call.key(), Arguments(std::move(args)), std::move(reply));
}

std::function<void(access::Admitted, Json, Dispatcher::ReplyTo)> Dispatcher::shell_handler() const {
  auto self = *this;
  return [self](access::Admitted call, Json args, ReplyTo reply) {
    self.dispatch_admitted(std::move(call), std::move(args), std::move(reply));
  };
}

}  // namespace halvex_desktop::commands
