/*
 * Keeps the context in one function-local shared pointer. setUiContext replaces it, and uiContext
 * aborts if it is read before any context was set.
 */
#include "ui/UiContext.hpp"

#include <cstdio>
#include <cstdlib>

namespace brivel::ui {
namespace {
std::shared_ptr<UiContext>& current() {
    static std::shared_ptr<UiContext> context;
    return context;
}
}  // namespace

void setUiContext(std::shared_ptr<UiContext> context) { current() = std::move(context); }

const UiContext& uiContext() {
    if (!current()) {
        std::fputs("brivel: a view was made before the user interface had its context\n", stderr);
        std::abort();
    }
    return *current();
}

void quitProgram() {
    // Does nothing when no quit callback is set.
    if (const auto& quit = uiContext().quit) quit();
}

}  // namespace brivel::ui
