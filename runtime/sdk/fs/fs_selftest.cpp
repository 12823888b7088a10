// What the save self-test (--probe-fs) sees of save storage from outside the
// fs folder: the folders, the simulated crash, a simulated restart.
#include "sdk/fs/fs.h"
#include "sdk/fs/fs_internal.h"

void fs_storage_start(void) { storage_init(); }

int fs_storage_started(void) { return g_sv.storage_ready; }

void fs_save_folders(FsSaveFolders* out)
{
    *out = {g_sv.save_root, g_sv.work_root, g_sv.backup_root, g_sv.new_root, g_sv.old_root, g_sv.ready_root};
}

void fs_save_crash_at(int step) { g_sv.tx_crash_at = step; }

int fs_save_crashed(void) { return g_sv.tx_dead; }

void fs_save_restart(void)
{
    mount_drop_kind(MOUNT_SAVE);
    g_sv.tx_dead = g_sv.tx_crash_at = 0;
    g_sv.save_mounts = 0;
    g_sv.save_dirty = 0;
    save_recover();
}

int fs_save_backups(char (*names)[48]) { return backup_names(names); }

int fs_remove_tree(const char* path) { return remove_tree(path); }
