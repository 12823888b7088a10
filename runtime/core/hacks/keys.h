// The hack keys as the input layer reports them (private to this folder).
#pragma once

// 1 while hack key which (0 turbo, 1 freeze, 2 step, 3 pause) is held.
int hack_key(int which);
