#pragma once
// Helpers for tests that drive the real main window under a display: spinning the GTK loop, running
// script in the page, and snapshots.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halvenor::testing {

// Runs the GTK loop until `done` holds; false when the safety bound runs out first (a hang: a loaded
// machine stretches the engine's work far past its usual time).
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Lets the loop handle what is pending for a while (for "nothing happens" checks).
inline void spin_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// How the loop turns while a script runs: paced as spin_until does, or flat out without pauses (for
// timing, where the pauses would be measured).
enum class Turning { paced, flat_out };

// Runs `body` as an async function in the page and returns its result as JSON, or "exception: …".
inline std::string run_script(WebKitWebView* view, const std::string& body, Turning turning = Turning::paced) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          out->text = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (turning == Turning::flat_out) {
    while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  } else if (!spin_until([&] { return outcome.done; })) {
    return "exception: script did not finish";
  }
  return outcome.text;
}

// Waits until the view has finished loading a page whose document is complete.
inline bool wait_for_page(WebKitWebView* view) {
  if (!spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; })) {
    return false;
  }
  return spin_until([&] { return run_script(view, "return document.readyState") == "\"complete\""; });
}

// Writes the view's visible content as a PNG, for a person to look at.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Outcome {
    bool done = false;
    bool saved = false;
    std::string file;
  } outcome{false, false, file.string()};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          out->saved = cairo_surface_write_to_png(surface, out->file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        out->done = true;
      },
      &outcome);
  return spin_until([&] { return outcome.done; }) && outcome.saved;
}

}  // namespace halvenor::testing
