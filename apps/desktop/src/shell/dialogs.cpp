#include "shell/dialogs.hpp"

#include <memory>
#include <utility>

#include <gtk/gtk.h>

namespace halvex_desktop::shell {

void pick_folder(GtkWindow* parent, const FolderPickerRequest& request,
                 std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.start_in.c_str());
  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& answer = *static_cast<Done*>(data);
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
          }
        }
        if (answer) std::exchange(answer, nullptr)(std::move(chosen));
        g_object_unref(dialog);  // the reference taken at creation
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open_with_default_handler(const std::string& address, std::function<void(platform::Status)> done) {
  using Done = std::function<void(platform::Status)>;
  g_app_info_launch_default_for_uri_async(
      address.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error) == FALSE) {
          const std::string why = error != nullptr ? error->message : "sem resposta";
          if (error != nullptr) g_error_free(error);
          (*answer)(platform::fail("não foi possível abrir: " + why));
          return;
        }
        (*answer)({});
      },
      new Done(std::move(done)));
}

}  // namespace halvex_desktop::shell
