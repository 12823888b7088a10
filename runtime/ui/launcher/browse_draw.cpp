// The start screen's own browser, drawn over the whole window: the places,
// the listed folder's entries, and the buttons; keys and the gamepad move it.
#include <stdio.h>
#include <string.h>

#include "imgui.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"
#include "ui/launcher/setup_look.h"
#include "ui/text/ui_text.h"

namespace {

// Draws one frame of the browser from a browse_view snapshot and turns the input into at most one
// move. places and browse_draw note what was chosen in a Move; after the window has ended, the
// first choice in a fixed order goes to the matching browse function. That call may list another
// folder or close the browser, and the next frame shows the result.
bool is_root(const char* d) { return strcmp(d, "/") == 0; }

// What the user chose this frame; acted on after the window is drawn, so the
// listing never changes under the loop that draws it.
struct Move {
    int entry = -1;        // an entry chosen
    bool up = false;       // ".." chosen
    bool back = false;     // Backspace or the gamepad's back
    bool cancel = false;
    bool use = false;      // "Use this folder"
    const char* place = nullptr;
};

void places(Move& m, const char* dir, float rh)
{
    // Static because m.place may point at it after this function has returned.
    static char home[1024];
    const char* h = SDL_GetUserFolder(SDL_FOLDER_HOME);
    snprintf(home, sizeof home, "%s", h && *h ? h : "/");
    size_t n = strlen(home);
    while (n > 1 && home[n - 1] == '/')
        home[--n] = 0;
    const char* all[] = {home, "/run/media", "/media", "/mnt", "/"};
    bool first = true;
    for (const char* p : all) {
        if (!plat_dir_exists(p))
            continue;
        // Places that do not exist are skipped, so the first one shown, not the first in the
        // table, starts the row.
        if (!first)
            ImGui::SameLine();
        first = false;
        bool here = strcmp(p, dir) == 0;
        if (here)
            ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (ImGui::Button(p, ImVec2(0, rh)))
            m.place = p;
        if (here)
            ImGui::PopStyleColor();
    }
}

}  // namespace

void browse_draw(float width, float height, float s)
{
    BrowseView v = browse_view();
    if (!v.open)
        return;
    // A reference, so the padding pushed below is already in st when list_h is worked out.
    const ImGuiStyle& st = ImGui::GetStyle();
    float rh = 1.25f * ImGui::GetFrameHeight();
    Move m;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * s, 24 * s));
    ImGui::Begin("##browse", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushStyleColor(ImGuiCol_Text, look::SECONDARY);
    ImGui::TextUnformatted(browse_title());
    ImGui::PopStyleColor();
    ImGui::TextWrapped("%s", v.dir);
    ImGui::Spacing();
    places(m, v.dir, rh);
    ImGui::Spacing();

    // A negative height leaves that much room under the list for the buttons. With rh 30, spacing
    // 4 and padding 24 it is -(30 + 8 + 24) = -62.
    float list_h = -(rh + 2 * st.ItemSpacing.y + st.WindowPadding.y);
    ImGui::BeginChild("##browse_list", ImVec2(0, list_h), ImGuiChildFlags_Borders, ImGuiWindowFlags_NavFlattened);
    // v keeps its own copy of the flag, so taking it here affects later frames and not this one.
    bool focus_now = v.focus_pending != 0;
    if (focus_now)
        browse_focus_taken();
    // One row gets the focus after a listing: the named entry if there is a name, else "..", or at
    // the root, which has no "..", the first entry.
    bool entries_pending = focus_now && (is_root(v.dir) || v.focus[0]);
    if (!is_root(v.dir)) {
        if (focus_now && !v.focus[0])
            ImGui::SetKeyboardFocusHere();
        if (ImGui::Selectable("..", false, 0, ImVec2(0, rh)))
            m.up = true;
    }
    for (int i = 0; i < v.n; i++) {
        const BrowseEntry& e = v.ent[i];
        char label[300];
        // ImGui hides what follows "##" but uses it for the row's identity: entry 3 named "saves"
        // shows as "saves/" when it is a folder.
        snprintf(label, sizeof label, "%s%s##%d", e.name, e.dir ? "/" : "", i);
        // The focus call applies to the next item, so it has to come before the Selectable.
        if (entries_pending && (!v.focus[0] || strcmp(e.name, v.focus) == 0)) {
            ImGui::SetKeyboardFocusHere();
            ImGui::SetScrollHereY(0.4f);
            entries_pending = false;
        }
        ImGui::PushStyleColor(ImGuiCol_Text, e.dir ? look::BRIGHT : look::SECONDARY);
        if (ImGui::Selectable(label, false, 0, ImVec2(0, rh)))
            m.entry = i;
        ImGui::PopStyleColor();
    }
    if (v.n == 0 || v.unreadable) {
        ImGui::PushStyleColor(ImGuiCol_Text, look::DIM);
        ImGui::TextUnformatted(menu_text(v.unreadable ? UI_BROWSE_UNREADABLE : UI_BROWSE_EMPTY));
        ImGui::PopStyleColor();
    }
    if (v.truncated) {
        ImGui::PushStyleColor(ImGuiCol_Text, look::DIM);
        ImGui::TextUnformatted("...");
        ImGui::PopStyleColor();
    }
    ImGui::EndChild();

    ImGui::Spacing();
    // Choosing a folder needs this button because activating a folder's row enters it; in file
    // mode activating a file's row picks it.
    if (v.mode == 0) {
        ImGui::PushStyleColor(ImGuiCol_Button, look::rgba(0x2c64d8ff));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, look::rgba(0x3e76e8ff));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, look::rgba(0x2454c4ff));
        if (ImGui::Button(menu_text(UI_BROWSE_USE), ImVec2(0, rh)))
            m.use = true;
        ImGui::PopStyleColor(3);
        ImGui::SameLine();
    }
    if (ImGui::Button(menu_text(UI_LAUNCH_CANCEL), ImVec2(0, rh)))
        m.cancel = true;
    if (!ImGui::GetIO().WantTextInput) {
        // Key repeat is off: holding Backspace goes up one level, instead of climbing to the root
        // and cancelling there.
        if (ImGui::IsKeyPressed(ImGuiKey_Escape, false))
            m.cancel = true;
        if (ImGui::IsKeyPressed(ImGuiKey_Backspace, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false))
            m.back = true;
    }
    ImGui::End();
    ImGui::PopStyleVar();

    // Use and cancel win over moves within the list. Backspace comes last, so a row or place
    // chosen in the same frame takes precedence.
    if (m.use) {
        char dir[1024];
        snprintf(dir, sizeof dir, "%s", v.dir);
        browse_pick(dir);
    } else if (m.cancel) {
        browse_cancel();
    } else if (m.entry >= 0) {
        browse_pick_entry(m.entry);
    } else if (m.up) {
        browse_up();
    } else if (m.place) {
        browse_list_folder(m.place);
    } else if (m.back) {
        browse_back();
    }
}
