// Bindings: the 26 actions, the key and pad-button names, the two pad layouts,
// the built-in defaults, the binding value reader and writer, the bindings
// page's edits, and the lookups from held keys and buttons to actions.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input.h"
#include "input/input_core.h"

// Holds the live table of bindings as ordered pairs of an input and an action, and turns held keys
// and pad buttons into action bits and stick values through it. The table is empty until
// input_map_reset copies the defaults; input_map_configure does that first and then lets each
// QELT_BIND_ setting replace one action through input_map_bind. The page's edits change whichever
// map they are given, and input_map_line writes an action back in the syntax input_map_bind reads.
// The lookups at the end read the live table alone. No function here takes a lock, so threads that
// share a map have to serialize edits and lookups themselves.
InputMap input_map;

namespace {

// The index is the action's bit in the 64-bit mask and must match the A_ enum below. The names
// also form the setting names, so renaming one changes the setting that is looked up.
const char* const kActions[INPUT_ACTIONS] = {
    "A",           "B",          "X",            "Y",           "LCLICK",       "RCLICK",     "L",
    "R",           "ZL",         "ZR",           "PLUS",        "MINUS",        "LEFT",       "UP",
    "RIGHT",       "DOWN",       "LSTICK_LEFT",  "LSTICK_UP",   "LSTICK_RIGHT", "LSTICK_DOWN", "RSTICK_LEFT",
    "RSTICK_UP",   "RSTICK_RIGHT", "RSTICK_DOWN", "MUTE",       "SHAKE",
};

// The index is what a binding stores and what the lookups use on down[]. The K_ constants below
// repeat some of these positions, so inserting a name in the middle breaks the default keys.
const char* const kKeys[INPUT_KEYS] = {
    nullptr,     "a",         "b",         "c",         "d",        "e",         "f",        "g",
    "h",         "i",         "j",         "k",         "l",        "m",         "n",        "o",
    "p",         "q",         "r",         "s",         "t",        "u",         "v",        "w",
    "x",         "y",         "z",         "0",         "1",        "2",         "3",        "4",
    "5",         "6",         "7",         "8",         "9",        "space",     "tab",      "lshift",
    "lctrl",     "up",        "down",      "left",      "right",    "mouse_l",   "mouse_r",  "mouse_m",
    "mouse_x1",  "mouse_x2",  "enter",     "backspace", "rshift",   "rctrl",     "lalt",     "capslock",
    "insert",    "delete",    "home",      "end",       "pageup",   "pagedown",  "f2",       "f3",
    "f4",        "f5",        "f6",        "f7",        "f9",       "f12",       "num0",     "num1",
    "num2",      "num3",      "num4",      "num5",      "num6",     "num7",      "num8",     "num9",
    "num_add",   "num_sub",   "num_mul",   "num_div",   "num_decimal", "minus",  "equals",   "lbracket",
    "rbracket",  "semicolon", "apostrophe", "comma",    "period",   "slash",     "backslash", "grave",
};

const char* const kPads[INPUT_PAD_BUTTONS] = {
    nullptr, "south", "east", "west", "north", "lstick", "rstick", "l", "r",
    "start", "back",  "dpad_left", "dpad_up", "dpad_right", "dpad_down", "zl", "zr",
};

// Key and pad indices by name, for the defaults below.
constexpr uint8_t K_W = 23, K_A = 1, K_S = 19, K_D = 4, K_UP = 41, K_LEFT = 43, K_DOWN = 42, K_RIGHT = 44,
                  K_MOUSE_L = 45, K_MOUSE_R = 46, K_Z = 26, K_F = 6, K_X = 24, K_SPACE = 37, K_ENTER = 50,
                  K_E = 5, K_LSHIFT = 39, K_BACKSPACE = 51, K_V = 22, K_Q = 17, K_R = 18, K_LCTRL = 40, K_C = 3,
                  K_1 = 28, K_2 = 29, K_3 = 30, K_4 = 31, K_TAB = 38, K_M = 13, K_BACKSLASH = 94;
enum : uint8_t {
    A_A, A_B, A_X, A_Y, A_LCLICK, A_RCLICK, A_L, A_R, A_ZL, A_ZR, A_PLUS, A_MINUS, A_LEFT, A_UP, A_RIGHT,
    A_DOWN, A_LS_LEFT, A_LS_UP, A_LS_RIGHT, A_LS_DOWN, A_RS_LEFT, A_RS_UP, A_RS_RIGHT, A_RS_DOWN, A_MUTE,
    A_SHAKE,
};
// Starts at 1 because 0 means no button, and follows the order of kPads.
enum : uint8_t { P_SOUTH = 1, P_EAST, P_WEST, P_NORTH, P_LSTICK, P_RSTICK, P_L, P_R, P_START, P_BACK,
                 P_DLEFT, P_DUP, P_DRIGHT, P_DDOWN, P_ZL, P_ZR };

// The order within one action matters: it gives the slot numbers of input_map_set_key. A has space
// in slot 0, enter in slot 1 and e in slot 2. SHAKE has no default key.
const Binding kDefaultKeys[] = {
    {K_W, A_LS_UP},     {K_A, A_LS_LEFT},   {K_S, A_LS_DOWN},   {K_D, A_LS_RIGHT},  {K_UP, A_RS_UP},
    {K_LEFT, A_RS_LEFT}, {K_DOWN, A_RS_DOWN}, {K_RIGHT, A_RS_RIGHT}, {K_MOUSE_L, A_Y}, {K_MOUSE_R, A_ZL},
    {K_Z, A_ZL},        {K_F, A_ZR},        {K_X, A_ZR},        {K_SPACE, A_A},     {K_ENTER, A_A},
    {K_E, A_A},         {K_LSHIFT, A_B},    {K_BACKSPACE, A_B}, {K_V, A_X},         {K_Q, A_L},
    {K_R, A_R},         {K_LCTRL, A_LCLICK}, {K_C, A_RCLICK},   {K_1, A_LEFT},      {K_2, A_UP},
    {K_3, A_RIGHT},     {K_4, A_DOWN},      {K_TAB, A_PLUS},    {K_M, A_MINUS},     {K_BACKSLASH, A_MUTE},
};
// Indexed by layout. The pad names are positions, so only the actions differ: south is B in layout
// 0 and A in layout 1.
const PadBinding kFace[2][4] = {
    {{P_SOUTH, A_B}, {P_EAST, A_A}, {P_WEST, A_Y}, {P_NORTH, A_X}},
    {{P_SOUTH, A_A}, {P_EAST, A_B}, {P_WEST, A_X}, {P_NORTH, A_Y}},
};
// With the four face buttons these twelve give 16 entries per layout, so by default each pad
// button serves exactly one action.
const PadBinding kCommonPads[] = {
    {P_LSTICK, A_LCLICK}, {P_RSTICK, A_RCLICK}, {P_L, A_L},         {P_R, A_R},
    {P_START, A_PLUS},    {P_BACK, A_MINUS},    {P_DLEFT, A_LEFT},  {P_DUP, A_UP},
    {P_DRIGHT, A_RIGHT},  {P_DDOWN, A_DOWN},    {P_ZL, A_ZL},       {P_ZR, A_ZR},
};

// The map is zeroed first, so the counts can serve as append positions. There are no bounds checks
// here: 30 keys and 16 pads per layout fit the arrays, and longer default tables must still do so.
InputMap make_defaults()
{
    InputMap m{};
    for (const Binding& b : kDefaultKeys)
        m.keys[m.nkeys++] = b;
    for (int l = 0; l < 2; l++) {
        for (const PadBinding& p : kFace[l])
            m.pads[l][m.npads[l]++] = p;
        for (const PadBinding& p : kCommonPads)
            m.pads[l][m.npads[l]++] = p;
    }
    return m;
}

// Filled by a function that is not constexpr, so code that runs during another file's static
// initialization must not count on it being ready.
const InputMap kDefaults = make_defaults();

// Compares whole names without regard to case and returns 0 for no match. The length test is
// needed because "l" would otherwise match "lstick" at index 5 before reaching "l" at index 7.
int find_name(const char* const* table, int n, const char* name, size_t len)
{
    for (int i = 1; i < n; i++)
        if (table[i] && strlen(table[i]) == len && strncasecmp(table[i], name, len) == 0)
            return i;
    return 0;
}

// Sorted (multiset) lists of an action's keys or one layout's pads.
int keys_sorted(const InputMap* m, int action, uint8_t* out)
{
    int n = input_map_keys_of(m, action, out, INPUT_MAP_KEYS);
    // Insertion sort in place; the lists are short, and equal entries are kept.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && out[j - 1] > out[j]; j--) {
            uint8_t t = out[j];
            out[j] = out[j - 1];
            out[j - 1] = t;
        }
    return n;
}

int pads_sorted(const InputMap* m, int action, int layout, uint8_t* out)
{
    int n = input_map_pads_of(m, action, layout, out, INPUT_MAP_PADS);
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && out[j - 1] > out[j]; j--) {
            uint8_t t = out[j];
            out[j] = out[j - 1];
            out[j - 1] = t;
        }
    return n;
}

// Compares contents and ignores order: enter, e, space still counts as the default of A, as both
// sides sort to 5, 37, 50. Two empty lists are equal, so SHAKE without a key is at its default.
bool keys_default(const InputMap* m, int action)
{
    uint8_t a[INPUT_MAP_KEYS], b[INPUT_MAP_KEYS];
    int na = keys_sorted(m, action, a), nb = keys_sorted(&kDefaults, action, b);
    return na == nb && memcmp(a, b, (size_t)na) == 0;
}

bool pads_default_in(const InputMap* m, int action, int layout)
{
    uint8_t a[INPUT_MAP_PADS], b[INPUT_MAP_PADS];
    int na = pads_sorted(m, action, layout, a), nb = pads_sorted(&kDefaults, action, layout, b);
    return na == nb && memcmp(a, b, (size_t)na) == 0;
}

// Both layouts have to match, since a binding line has one pad list that covers them both.
bool pads_default(const InputMap* m, int action)
{
    return pads_default_in(m, action, 0) && pads_default_in(m, action, 1);
}

// Compacts in place. The write position never passes the read position, and the entries that stay
// keep their order, which keeps other actions' slots unchanged.
void remove_keys_of(InputMap* m, int action)
{
    int k = 0;
    for (int i = 0; i < m->nkeys; i++)
        if (m->keys[i].action != action)
            m->keys[k++] = m->keys[i];
    m->nkeys = k;
}

void remove_pads_of(InputMap* m, int action, int layout)
{
    int k = 0;
    for (int i = 0; i < m->npads[layout]; i++)
        if (m->pads[layout][i].action != action)
            m->pads[layout][k++] = m->pads[layout][i];
    m->npads[layout] = k;
}

// Appends at the end, so repeated calls build an action's slots in call order. A full map drops
// the entry silently.
void add_key(InputMap* m, int action, int key)
{
    if (m->nkeys < INPUT_MAP_KEYS)
        m->keys[m->nkeys++] = {(uint8_t)key, (uint8_t)action};
}

void add_pad(InputMap* m, int action, int layout, int pad)
{
    if (m->npads[layout] < INPUT_MAP_PADS)
        m->pads[layout][m->npads[layout]++] = {(uint8_t)pad, (uint8_t)action};
}

// Appends to out (bounded) the formatted text.
void put(char* out, size_t n, size_t* at, const char* text)
{
    // Without this, n - 1 below would wrap around for a zero size.
    if (!n)
        return;
    int w = snprintf(out + *at, *at < n ? n - *at : 0, "%s", text);
    // snprintf returns the length it wanted, not what it wrote, so the position is clamped to the
    // terminator. With n 8, "key:" then "space" wants 9 characters; the text becomes "key:spa" and
    // the position stays at 7.
    if (w > 0)
        *at = *at + (size_t)w < n ? *at + (size_t)w : n - 1;
}

}  // namespace

const char* input_action_name(int action) { return action >= 0 && action < INPUT_ACTIONS ? kActions[action] : nullptr; }

const char* input_key_name(int key) { return key >= 1 && key < INPUT_KEYS ? kKeys[key] : nullptr; }

const char* input_pad_name(int pad) { return pad >= 1 && pad < INPUT_PAD_BUTTONS ? kPads[pad] : nullptr; }

// An explicit setting wins. Null or other text falls back to the label of the east button: A there
// means layout 0.
int input_pad_layout_pick(const char* setting, int east_labelled_a)
{
    if (setting && strcasecmp(setting, "nintendo") == 0)
        return 0;
    if (setting && strcasecmp(setting, "xbox") == 0)
        return 1;
    return east_labelled_a ? 0 : 1;
}

void input_map_reset(void) { input_map = kDefaults; }

void input_map_configure(void)
{
    // Starting from the defaults makes a repeated call drop bindings whose setting has since gone.
    // A setting that input_map_bind rejects leaves that action at its default.
    input_map_reset();
    for (int a = 0; a < INPUT_ACTIONS; a++) {
        char name[64];
        snprintf(name, sizeof name, "QELT_BIND_%s", kActions[a]);
        const char* v = cfg_get(name);
        if (v && *v && input_map_bind(kActions[a], v))
            rt_log("input: %s = %s", name + 5, v);
    }
}

// Parses the whole comma-separated list into local arrays before touching the live map, so a list
// without a valid entry changes nothing. Returns 1 when the action was replaced, 0 for an unknown
// button or nothing valid.
int input_map_bind(const char* button, const char* list)
{
    int action = -1;
    for (int a = 0; a < INPUT_ACTIONS && button; a++)
        if (strcasecmp(kActions[a], button) == 0)
            action = a;
    if (action < 0) {
        rt_log("input: bind: unknown button '%s'", button ? button : "");
        return 0;
    }
    // strtok_r writes into its input, hence the copy. Text past 255 characters is cut.
    char text[256];
    snprintf(text, sizeof text, "%s", list ? list : "");
    uint8_t keys[INPUT_MAP_KEYS], pads[INPUT_MAP_PADS];
    int nkeys = 0, npads = 0, none = 0, key_def = 0, pad_def = 0, skipped = 0;
    const bool stick_dir = action >= A_LS_LEFT && action <= A_RS_DOWN;
    char* save = nullptr;
    for (char* item = strtok_r(text, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        while (*item == ' ' || *item == '\t')
            item++;
        size_t len = strlen(item);
        while (len && (item[len - 1] == ' ' || item[len - 1] == '\t' || item[len - 1] == '\r'))
            item[--len] = 0;
        bool ok = false;
        // Only marks the list as valid, so alone it clears the action, while "none,key:a" still
        // binds a.
        if (strcasecmp(item, "none") == 0) {
            none = ok = true;
        } else if (strncasecmp(item, "key:", 4) == 0) {
            const char* nm = item + 4;
            while (*nm == ' ')
                nm++;
            if (strcasecmp(nm, "default") == 0) {
                key_def = ok = true;
            } else {
                int k = find_name(kKeys, INPUT_KEYS, nm, strlen(nm));
                if (k && nkeys < INPUT_MAP_KEYS) {
                    keys[nkeys++] = (uint8_t)k;
                    ok = true;
                }
            }
        } else if (strncasecmp(item, "pad:", 4) == 0 && !stick_dir) {
            const char* nm = item + 4;
            while (*nm == ' ')
                nm++;
            if (strcasecmp(nm, "default") == 0) {
                pad_def = ok = true;
            } else {
                int p = find_name(kPads, INPUT_PAD_BUTTONS, nm, strlen(nm));
                if (p && npads < INPUT_MAP_PADS) {
                    pads[npads++] = (uint8_t)p;
                    ok = true;
                }
            }
        }
        if (!ok) {
            skipped++;
            rt_log("input: bind %s: ignoring '%s' (expected pad:<name> or key:<name>; stick directions take keys only)",
                   kActions[action], item);
        }
    }
    if (!nkeys && !npads && !none && !key_def && !pad_def) {
        if (skipped)
            rt_log("input: bind %s: no valid entry, keeping the defaults", kActions[action]);
        return 0;
    }
    InputMap* m = &input_map;
    // Both halves are replaced even if the list names only one: "pad:l" for A also removes its
    // keys, and "key:default" has to be added to keep them. Other actions are not touched, so a
    // key can end up serving two actions.
    remove_keys_of(m, action);
    if (key_def)
        for (int i = 0; i < kDefaults.nkeys; i++)
            if (kDefaults.keys[i].action == action)
                add_key(m, action, kDefaults.keys[i].key);
    for (int i = 0; i < nkeys; i++)
        add_key(m, action, keys[i]);
    // A named button goes into both layouts, while "pad:default" takes each layout's own defaults.
    for (int l = 0; l < 2; l++) {
        remove_pads_of(m, action, l);
        if (pad_def)
            for (int i = 0; i < kDefaults.npads[l]; i++)
                if (kDefaults.pads[l][i].action == action)
                    add_pad(m, action, l, kDefaults.pads[l][i].pad);
        for (int i = 0; i < npads; i++)
            add_pad(m, action, l, pads[i]);
    }
    return 1;
}

void input_map_line(const InputMap* m, int action, char* out, size_t n)
{
    if (!n)
        return;
    out[0] = 0;
    if (action < 0 || action >= INPUT_ACTIONS)
        return;
    bool kd = keys_default(m, action), pd = pads_default(m, action);
    // Empty text means the action is at its defaults; an action with nothing bound gives "none"
    // instead.
    if (kd && pd)
        return;
    size_t at = 0;
    int items = 0;
    auto item = [&](const char* prefix, const char* name) {
        if (items++)
            put(out, n, &at, ", ");
        put(out, n, &at, prefix);
        put(out, n, &at, name);
    };
    if (kd) {
        item("key:", "default");
    } else {
        for (int i = 0; i < m->nkeys; i++)
            if (m->keys[i].action == action && input_key_name(m->keys[i].key))
                item("key:", kKeys[m->keys[i].key]);
    }
    if (pd) {
        // Stick directions take no pad entries in input_map_bind, so from 16 up the default is
        // left unsaid. LSTICK_UP without its key therefore gives "none".
        if (action < 16)
            item("pad:", "default");
    } else {
        // Layout 0 speaks for both, as the syntax cannot name a layout; input_map_set_pad copies
        // changed actions across for that reason.
        for (int i = 0; i < m->npads[0]; i++)
            if (m->pads[0][i].action == action && input_pad_name(m->pads[0][i].pad))
                item("pad:", kPads[m->pads[0][i].pad]);
    }
    if (!items)
        put(out, n, &at, "none");
}

int input_map_keys_of(const InputMap* m, int action, uint8_t* out, int max)
{
    int k = 0;
    for (int i = 0; i < m->nkeys && k < max; i++)
        if (m->keys[i].action == action)
            out[k++] = m->keys[i].key;
    return k;
}

int input_map_pads_of(const InputMap* m, int action, int layout, uint8_t* out, int max)
{
    if (layout < 0 || layout > 1)
        return 0;
    int k = 0;
    for (int i = 0; i < m->npads[layout] && k < max; i++)
        if (m->pads[layout][i].action == action)
            out[k++] = m->pads[layout][i].pad;
    return k;
}

// Puts a key into one of the action's slots, or removes that slot when key is 0. Returns the other
// action the key was taken from, or -1 when there was none or the arguments were rejected.
int input_map_set_key(InputMap* m, int action, int slot, int key)
{
    if (action < 0 || action >= INPUT_ACTIONS || slot < 0 || key < 0 || key >= INPUT_KEYS)
        return -1;
    uint8_t list[INPUT_MAP_KEYS];
    int n = input_map_keys_of(m, action, list, INPUT_MAP_KEYS);
    int lost = -1;
    if (key == 0) {
        if (slot >= n)
            return -1;
        memmove(list + slot, list + slot + 1, (size_t)(n - slot - 1));
        n--;
    } else {
        int holder = -1;
        for (int i = 0; i < m->nkeys; i++)
            if (m->keys[i].key == key && m->keys[i].action != action)
                holder = i;
        if (holder >= 0) {
            lost = m->keys[holder].action;
            // The previous holder loses just this key; its others are added again in their old
            // order.
            uint8_t rest[INPUT_MAP_KEYS];
            int nr = 0;
            for (int i = 0; i < m->nkeys; i++)
                if (m->keys[i].action == lost && i != holder)
                    rest[nr++] = m->keys[i].key;
            remove_keys_of(m, lost);
            for (int i = 0; i < nr; i++)
                add_key(m, lost, rest[i]);
        }
        // The key is first taken out of the action's own list so it cannot appear twice, which may
        // shift the slots. With space, enter, e and space put into slot 2, the list shrinks to two
        // and space is appended: enter, e, space.
        int k = 0;
        for (int i = 0; i < n; i++)
            if (list[i] != key)
                list[k++] = list[i];
        n = k;
        if (slot < n)
            list[slot] = (uint8_t)key;
        else if (n < INPUT_MAP_KEYS)
            list[n++] = (uint8_t)key;
    }
    remove_keys_of(m, action);
    for (int i = 0; i < n; i++)
        add_key(m, action, list[i]);
    return lost;
}

// Leaves the action with one button in this layout, or none when pad is 0. Returns the action that
// held the button before, or -1 if there was none or the arguments were rejected.
int input_map_set_pad(InputMap* m, int action, int layout, int pad)
{
    if (action < 0 || action >= INPUT_ACTIONS || layout < 0 || layout > 1 || pad < 0 || pad >= INPUT_PAD_BUTTONS)
        return -1;
    // Stays 0 when the action has no button, which below decides between swapping and dropping.
    uint8_t first = 0;
    input_map_pads_of(m, action, layout, &first, 1);
    int lost = -1, holder = -1;
    for (int i = 0; pad && i < m->npads[layout]; i++)
        if (m->pads[layout][i].pad == pad && m->pads[layout][i].action != action)
            holder = i;
    if (holder >= 0) {
        lost = m->pads[layout][holder].action;
        if (first && first != pad)
            m->pads[layout][holder].pad = first;   // the two swap
        else
            m->pads[layout][holder].action = 0xff;   // dropped below
    }
    remove_pads_of(m, action, layout);
    remove_pads_of(m, 0xff, layout);
    if (pad)
        add_pad(m, action, layout, pad);

    // Back at the defaults, both layouts are restored whole. The copy below would instead give the
    // other layout this one's face buttons, which differ by default.
    bool all_default = true;
    for (int a = 0; a < INPUT_ACTIONS && all_default; a++)
        all_default = pads_default_in(m, a, layout);
    if (all_default) {
        for (int l = 0; l < 2; l++) {
            m->npads[l] = kDefaults.npads[l];
            memcpy(m->pads[l], kDefaults.pads[l], sizeof m->pads[l]);
        }
        return lost;
    }
    const int other = 1 - layout;
    // The face buttons are copied along because the layouts place them differently. Giving L the
    // south button in layout 0 moves B to l; with only those two copied, layout 1 would have south
    // on both L and A, and east on nothing. Repeated actions are harmless, as each pass removes
    // before it adds.
    const int sync[] = {A_A, A_B, A_X, A_Y, action, lost};
    for (int a : sync) {
        if (a < 0)
            continue;
        uint8_t list[INPUT_MAP_PADS];
        int n = input_map_pads_of(m, a, layout, list, INPUT_MAP_PADS);
        remove_pads_of(m, a, other);
        for (int i = 0; i < n; i++)
            add_pad(m, a, other, list[i]);
    }
    return lost;
}

uint64_t input_map_pad_buttons(const uint8_t* down, int layout)
{
    // An unknown layout, such as -1, reads as layout 0.
    if (layout < 0 || layout > 1)
        layout = 0;
    uint64_t b = 0;
    const InputMap* m = &input_map;
    for (int i = 0; i < m->npads[layout]; i++) {
        uint8_t p = m->pads[layout][i].pad;
        if (p < INPUT_PAD_BUTTONS && down[p])
            b |= 1ull << m->pads[layout][i].action;
    }
    return b;
}

uint64_t input_map_buttons(const uint8_t* down)
{
    uint64_t b = 0;
    const InputMap* m = &input_map;
    for (int i = 0; i < m->nkeys; i++) {
        const Binding& k = m->keys[i];
        // Stick directions are left to input_map_stick, and MUTE held on a key sets no bit here.
        if (k.key < INPUT_KEYS && down[k.key] && (k.action < 16 || k.action == A_SHAKE))
            b |= 1ull << k.action;
    }
    return b;
}

void input_map_stick(const uint8_t* down, int stick, int32_t out[2])
{
    const int base = stick ? A_RS_LEFT : A_LS_LEFT;   // left, up, right, down
    int on[4] = {};
    const InputMap* m = &input_map;
    for (int i = 0; i < m->nkeys; i++) {
        const Binding& k = m->keys[i];
        if (k.action >= base && k.action < base + 4 && k.key < INPUT_KEYS && down[k.key])
            on[k.action - base] = 1;
    }
    // Opposite directions cancel out, and up is positive.
    int x = on[2] - on[0], y = on[1] - on[3];
    // 23170 is 32767 divided by the square root of 2, so a diagonal is about as long as a straight
    // push: up alone gives (0, 32767), up and right (23170, 23170).
    int32_t g = x && y ? 23170 : 32767;
    out[0] = x * g;
    out[1] = y * g;
}
