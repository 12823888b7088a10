// The Linux platform layer: clocks, locks, files, process facts, threads,
// interrupts and fibers. The one header other subsystems include for it.
//
// Platform operations never log: they report failure through their results
// (1/0, -1, null or a file-system result code) and the caller chooses the message.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// ===========================================================================
// Clocks and sleeping
// ===========================================================================

// CLOCK_MONOTONIC in nanoseconds.
uint64_t plat_now_ns(void);
// The high-resolution counter (the same monotonic nanoseconds) and its frequency.
uint64_t plat_counter(void);
uint64_t plat_counter_hz(void);
// Sets the calling thread's timer slack to 1 µs; threads started later inherit it.
void plat_timer_1ms(void);
// Sleeps at least ns (resumed after signals); never spins.
void plat_wait_ns(uint64_t ns);
void plat_sleep_ms(uint32_t ms);
// Precise sleep: sleeps on the clock until 100 µs before the deadline, then yields.
void plat_sleep_ns(uint64_t ns);
// Waits until the monotonic clock reaches deadline: sleeps while more than 180 µs
// remain (to 120 µs before it), then yields. A past deadline returns at once.
void plat_sleep_until_ns(uint64_t deadline);

// ===========================================================================
// Locks, conditions, once, events
// ===========================================================================

// One 32-bit futex word in a pointer-sized field; all-zero is unlocked.
// Bit 31: held exclusively. Bit 30: a thread sleeps on the word. Bits 0-29: readers.
struct PlatMutex {
    uint32_t w;
    uint32_t pad_;
};
// A sequence word advanced by every signal; all-zero is valid.
struct PlatCond {
    uint32_t seq;
    uint32_t pad_;
};
struct PlatRMutex {
    PlatMutex m;
    uint32_t owner;   // kernel thread id of the holder, 0 when free
    uint32_t depth;
};
struct PlatOnce {
    uint32_t state;   // 0 not run, 1 running, 2 done
};
struct PlatEvent {
    PlatMutex m;
    PlatCond c;
    int set;
    int manual;       // 1: stays set for good; 0: the wait that sees it clears it
};

void plat_mutex_init(PlatMutex* m);
// Exclusive lock; the _from form records ra as the call site for QELT_LOCK_PROF.
void plat_mutex_lock(PlatMutex* m);
void plat_mutex_lock_from(PlatMutex* m, void* ra);
// 1 when taken exclusively (no holder of either kind; a sleeper bit does not stop it).
int plat_mutex_trylock(PlatMutex* m);
void plat_mutex_unlock(PlatMutex* m);
// Shared mode: any number of readers; a waiting writer stops new readers.
void plat_mutex_lock_shared(PlatMutex* m);
int plat_mutex_trylock_shared(PlatMutex* m);
void plat_mutex_unlock_shared(PlatMutex* m);
// With QELT_LOCK_PROF: the ten worst lock sites since the last report, waits
// (holds 0) or contended holds (holds 1); returns the length, 0 when nothing.
int plat_lock_report(int holds, char* buf, int size);

void plat_cond_init(PlatCond* c);
// Releases m, waits for a signal, takes m again. Wake-ups may be spurious.
void plat_cond_wait(PlatCond* c, PlatMutex* m);
// 0 only when the wait timed out, 1 otherwise.
int plat_cond_wait_ns(PlatCond* c, PlatMutex* m, uint64_t ns);
void plat_cond_signal(PlatCond* c);
void plat_cond_broadcast(PlatCond* c);

void plat_rmutex_lock(PlatRMutex* m);
int plat_rmutex_trylock(PlatRMutex* m);
void plat_rmutex_unlock(PlatRMutex* m);

// Runs fn(arg) exactly once per PlatOnce; no caller returns before it finished.
void plat_once(PlatOnce* o, void (*fn)(void*), void* arg);

void plat_event_init(PlatEvent* e, int manual, int initially_set);
void plat_event_set(PlatEvent* e);
void plat_event_wait(PlatEvent* e);
// 1 when set within ns (an auto event is cleared), 0 on timeout.
int plat_event_wait_ns(PlatEvent* e, uint64_t ns);

// ===========================================================================
// Files and directories
// ===========================================================================

// Result codes of the plat_fs_ operations and of plat_file_set_size.
enum : int {
    PLAT_FS_OK = 0,
    PLAT_FS_NOT_FOUND = 1,   // ENOENT, ENOTDIR
    PLAT_FS_EXISTS = 2,      // EEXIST
    PLAT_FS_NOT_EMPTY = 3,   // ENOTEMPTY
    PLAT_FS_BUSY = 4,        // EBUSY, ETXTBSY
    PLAT_FS_OTHER = 5,       // everything else
};

// Handle value = file descriptor + 1; null = no file.
typedef struct PlatFileTag* PlatFile;
typedef struct PlatAppendTag* PlatAppend;

struct PlatFileId {
    uint64_t volume;       // device number
    uint64_t file_id;      // inode number
    uint64_t size;
    uint64_t write_time;   // ns since the epoch
    uint64_t create_time;  // ns of the last status change
};

struct PlatDirEntry {
    const char* name;      // valid during the callback
    int dir;
    int link;
    int hidden;
    uint64_t size;         // bytes of a regular file, else 0
    int64_t mtime;         // seconds since the epoch
};

struct PlatVolume {
    char root[1024];
    char label[128];
    int kind;              // 1 removable medium, 3 under /mnt, 4 the root file system
    int64_t free_bytes;    // -1 when unknown
};

// Whole files and paths: 1 success, 0 failure unless said otherwise.
int plat_file_exists(const char* path);
int plat_dir_exists(const char* path);
int plat_full_path(const char* path, char* out, size_t cap);
// Creates every missing folder along path ("/" and "\" separate); errors ignored.
void plat_file_mkdir_p(const char* path);
// A regular file of 1 byte to 2^30 - 1 bytes, whole, with a NUL after the data
// (free() it); null for an empty, non-regular or larger file, or any error.
uint8_t* plat_file_read(const char* path, uint64_t* size);
// Create or truncate and write everything (not atomic); 1 when the close succeeded too.
int plat_file_write(const char* path, const void* data, size_t n);
// Temporary beside path, synced, renamed over path, folder synced. The old file
// stays untouched on failure.
int plat_file_write_atomic(const char* path, const void* data, size_t n);
// Renames from over to and syncs the folder of to.
int plat_file_replace(const char* from, const char* to);
// fflush + fsync of a stdio stream.
int plat_file_sync(FILE* stream);
void plat_file_delete(const char* path);
int64_t plat_file_size(const char* path);
uint64_t plat_path_write_time(const char* path);
int plat_file_set_readonly(const char* path, int on);
// 1 locked (held until exit), 0 another holder, -1 other errors.
int plat_file_lock(const char* path);
// Entries ending with ext and not beginning with "."; a callback result of 0 stops.
int plat_file_list(const char* dir, const char* ext, int (*cb)(const char* name, void* ctx), void* ctx);
int plat_temp_dir(char* out, size_t cap);
// Every entry but "." and ".."; links are described by their target. Result:
// 0 ok, 1 not found, 2 no access, 3 other (not the file-system codes).
int plat_dir_list(const char* dir, int (*cb)(const PlatDirEntry* e, void* ctx), void* ctx);
int plat_volumes(PlatVolume* out, int cap);

// Append streams (logs).
PlatAppend plat_append_open(const char* path);
int plat_append_write(PlatAppend f, const void* data, size_t n);
int plat_append_sync(PlatAppend f);
void plat_append_close(PlatAppend f);

// Open files.
PlatFile plat_file_open(const char* path);
PlatFile plat_file_open_unbuffered(const char* path);
void plat_file_close(PlatFile f);
// Bytes read, 0 at the end, -1 on error, -2 when buf is not writable (EFAULT).
int64_t plat_file_pread(PlatFile f, void* buf, uint32_t n, uint64_t off);
int64_t plat_file_pwrite(PlatFile f, const void* buf, uint32_t n, uint64_t off);
PlatFile plat_file_scratch(const char* dir);
int64_t plat_file_fs_free(PlatFile f);
int plat_file_id(PlatFile f, PlatFileId* out);
// Read-only shared mapping of the whole file, kept until exit.
const void* plat_file_map(PlatFile f);
int plat_file_set_size(PlatFile f, uint64_t size);
int plat_file_fsync(PlatFile f);

// File-system operations with result codes.
// 0 file or other, 1 directory, 2 symbolic link, -1 missing (final link not followed).
int plat_fs_kind(const char* path);
int plat_fs_real_path(const char* path, char* out, size_t cap);
int plat_fs_mkdir(const char* path);
int plat_fs_rmdir(const char* path);
int plat_fs_unlink(const char* path);
// Never replaces an existing target; durable 1 syncs both folders after success.
int plat_fs_rename(const char* from, const char* to, int durable);
int plat_fs_link(const char* existing, const char* path);
int plat_fs_links(const char* path);
void plat_fs_sync_dir(const char* path);
void plat_fs_busy_reason(const char* dir, char* out, size_t cap);
// kind: 0 file or other, 1 directory, 2 link; size 0 for directories and links.
// Entries that cannot be examined are skipped and the listing goes on, but the
// result is then that error (as it is for a folder that cannot be opened or read
// to its end): only PLAT_FS_OK means every entry was passed to cb.
int plat_fs_list(const char* dir, int (*cb)(const char* name, int kind, uint64_t size, void* ctx), void* ctx);
PlatFile plat_fs_open(const char* path, int write, int* err);
PlatFile plat_fs_create(const char* path, int* err);
// Raw error number of the calling thread's last failure, for log messages.
int plat_fs_os_error(void);

// Deletes the temporaries that ended processes left beside path; returns how many.
int plat_file_atomic_cleanup(const char* path);
int plat_last_crash_record(const char* exe_name, int max_age_hours, char* out, size_t cap);

// ===========================================================================
// Process, environment and system facts
// ===========================================================================

int plat_exe_path(char* out, size_t cap);
uintptr_t plat_exe_base(void);
int plat_module_of(uintptr_t addr, char* name, size_t cap, uintptr_t* base);
// The value of an environment variable, or NULL; the text stays valid for the
// run (the C library keeps every value it allocated). Any thread: it and
// plat_setenv exclude each other, so a setting changed while threads read
// settings (self-tests) never moves the environment under a reader.
const char* plat_env(const char* name);
size_t plat_getenv(const char* name, char* out, size_t cap);
int plat_setenv(const char* name, const char* value);
// Counts the changes plat_setenv made (any thread; lock-free): what caches
// keyed on the settings' version add to it.
uint32_t plat_env_version(void);
uint32_t plat_thread_id(void);
uint32_t plat_process_id(void);
int plat_process_alive(uint32_t pid);
// ---- The end of the process ------------------------------------------------
// Exit work: what an orderly end of the run must still do, in one ordered list.
// Steps run in ascending order, the entries of one step in the order they were
// added. C exit handlers (atexit) are not part of it and never run on
// plat_exit.
enum PlatExitStep : int {
    PLAT_EXIT_SAVES = 1,       // pending save commits
    PLAT_EXIT_PIPELINES = 2,   // the pipeline cache
    PLAT_EXIT_DIAG = 3,        // the frame-time summary and the diagnostic outputs
    PLAT_EXIT_RECORDINGS = 4,  // input recordings
};
// Adds fn at step (clamped to the steps above). Any thread; the list holds 32
// entries and a full list drops fn and returns 0. An entry may not block on
// another thread that is itself ending the process.
int plat_exit_add(int step, void (*fn)(void));
// The orderly end: runs the exit work once (an entry that itself calls
// plat_exit ends the process at once; a second thread that calls it while the
// work runs waits for the first to end the process), flushes standard output
// and standard error and ends the process with code. A normal return from
// main runs the same list once.
[[noreturn]] void plat_exit(int code);
// The end of the fatal paths (rt_fatal and the like): flushes standard output
// and standard error and ends the process with code, without the exit work.
[[noreturn]] void plat_exit_now(int code);
// 1 when standard error is a regular file of this run (its path in out).
int plat_stderr_path(char* out, size_t cap);

const char* plat_ui_language(void);
const char* plat_user_locale(void);
int plat_font_path(const char* lang, char* out, size_t cap);
int plat_os_version(char* out, size_t cap);
int plat_time_zone(char* out, size_t cap);
long plat_tz_west(void);
uint64_t plat_unix_time_ns(void);
void plat_local_time(struct tm* out);
int plat_localtime(int64_t unix_s, struct tm* out);
int plat_gmtime(int64_t unix_s, struct tm* out);
uint64_t plat_process_cpu_ns(void);
uint64_t plat_process_uptime_ns(void);
int plat_random(void* out, size_t n);

void* plat_lib_open(const char* name);
void* plat_lib_sym(void* lib, const char* name);

// Runs this executable again with the same arguments plus one environment
// variable; the child's output goes into out. The exit code, 128 + a signal, or -1.
int plat_run_self(const char* env_name, const char* env_value, char* out, size_t cap, uint32_t timeout_ms);
// Runs the program at path (not searched) without arguments, with this
// process's environment, output and working folder, in a process group of its
// own, and waits for it at most timeout_ms (0: no limit); past the limit the
// whole group is killed. The exit code, 128 + a signal, -1 when it cannot
// start, PLAT_RUN_TIMED_OUT when it ran past the limit. Any thread; blocks by
// sleeping.
constexpr int PLAT_RUN_TIMED_OUT = -2;
int plat_run_wait(const char* path, uint32_t timeout_ms);
int plat_open_folder(const char* path);
int plat_open_url(const char* url);
// Starts the program argv[0] (a path, not searched; a relative one is taken
// from the caller's folder, not from dir) with argv, the environment
// envp (NULL-terminated "NAME=value" texts) and dir as its working folder, in
// a session of its own so that it outlives the caller; a "reap" thread waits
// for its end. The process id, or -1 (errno set) when it cannot start. Any
// thread; argv, envp and dir are only read during the call.
int plat_spawn_in(const char* const* argv, const char* const* envp, const char* dir);
int desktop_open(const char* what);
void reap_main(int pid);
int plat_desktop_shortcut(const char* name, const char* exe, const char* dir, char* out, size_t cap);
int write_desktop_entry(const char* path, const char* name, const char* exe, const char* dir);
int plat_url_scheme(const char* scheme, const char* label, const char* exe, const char* arg);

int plat_clipboard_set(const char* utf8);
struct PlatIpc {
    int fd;
};
PlatIpc* plat_ipc_open(const char* name);
int plat_ipc_send(PlatIpc* c, const void* data, size_t n);
int64_t plat_ipc_recv(PlatIpc* c, void* buf, size_t cap);
void plat_ipc_close(PlatIpc* c);

struct PlatLoad {
    uint64_t busy;
    uint64_t total;
    uint64_t proc;
    uint64_t proc_ns;
    uint64_t gpu_ns;
    uint64_t gpu_at;
    char gpu[256];
    char temp[256];
};
PlatLoad* plat_load_open(const uint8_t* gpu_luid);
void plat_load_close(PlatLoad* l);
void plat_cpu_load(PlatLoad* l, float* total_pct, float* proc_pct, float* temp_c);
void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_used_mib);
// The luid is not used on Linux; the DRM card is found by its PCI ids.
uint64_t plat_gpu_vram_mib(uint32_t vendor, uint32_t device, const uint8_t* luid = nullptr);
uint64_t plat_gpu_process_vram_mib(void);
void plat_mem_info(float* used_mib, float* total_mib, float* proc_mib);
void plat_commit_info(uint64_t* used_mib, uint64_t* limit_mib);
void plat_process_memory(uint64_t* resident, uint64_t* priv);
void plat_heap_trim(void);
void plat_heap_stats(uint64_t* in_use, uint64_t* free_bytes, uint64_t* mapped);
size_t plat_private_census(char* out, size_t cap);
int64_t plat_threads_cpu_ns_named(const char* name);
// One thread of this process: its id, its name (the "comm" file under
// /proc/self/task) and its CPU time in ns (the first number of its schedstat).
struct PlatThreadCpu {
    uint32_t tid;
    char name[16];
    uint64_t cpu_ns;
};
// Fills out with up to cap of this process's threads; returns how many. Any
// thread; a thread that ends meanwhile is left out.
int plat_threads_cpu(PlatThreadCpu* out, int cap);
// One unsigned decimal number, white space around it allowed.
int read_u64_file(const char* path, uint64_t* v);

// ===========================================================================
// Threads, CPU topology, affinity and priorities
// ===========================================================================

typedef void (*PlatThreadFn)(void* arg);

struct PlatThread {
    unsigned long t;          // pthread_t
    PlatThreadFn fn;
    void* arg;
    volatile uint32_t tid;    // written by the thread before its body runs
    char name[16];
    int bg;                   // the creator was a background thread
    int end_;                 // private: 0 running, 1 detached, 2 body finished
};

PlatThread* plat_thread_new(PlatThreadFn fn, void* arg, const char* name);
// stack 0 means 16 MiB; the static-TLS reserve is added to every size.
PlatThread* plat_thread_new_ex(PlatThreadFn fn, void* arg, const char* name, size_t stack);
int plat_thread_spawn(PlatThreadFn fn, void* arg, const char* name, size_t stack);
int plat_thread_detach(PlatThread* t);
void plat_thread_join(PlatThread* t);
// 1 when the thread ended within ns (record freed), 0 on timeout (record kept).
int plat_thread_join_ns(PlatThread* t, uint64_t ns);
// A 64 KiB alternate signal stack for the calling thread unless it has one.
void alt_stack(void);
void plat_thread_background(void);
int plat_process_affinity(uint64_t mask);
uint64_t plat_thread_affinity(PlatThread* t, uint64_t mask);
uint32_t plat_cpu_count(void);
int plat_cpu_cores(uint64_t* all, uint64_t* first);
uint64_t plat_cpu_core_of(int cpu);
uint64_t plat_cpu_l3_of(int cpu);
uint64_t plat_cpu_fast(void);
uint64_t plat_cpu_slow(void);
// Levels -15 (idle), -2, -1, 0 (normal), 1, 2, 15 (time-critical) as nice values
// 19, 4, 2, 0, -2, -5, -10; other levels take the nearest listed one.
void plat_thread_priority(int prio);
void plat_thread_set_priority(PlatThread* t, int prio);
void plat_thread_set_priority_tid(uint32_t tid, int prio);
int plat_thread_priority_get(void);
// One real-time thread at a time; 100 ms without sleeping returns it to normal
// scheduling for the rest of the run.
int plat_thread_realtime(void);
void plat_thread_realtime_end(void);
void plat_yield(void);
void plat_exec_fresh(void);
uint64_t plat_self_cpu_ns(void);
uint64_t plat_thread_cpu_ns(uint32_t tid);

// ===========================================================================
// Thread interrupts and host fibers
// ===========================================================================

struct PlatIntr {
    unsigned long pt;            // pthread_t of the registered thread
    volatile uint32_t state;     // 0 idle, 1 stop asked, 2 held, 3 released
    volatile uint64_t rip;
    volatile uint64_t rsp;
    volatile uint64_t to;        // where the held thread goes on; 0 = where it was
};

PlatIntr* plat_intr_self(void);
void plat_intr_free(PlatIntr* t);
// 1 with rip and rsp when t is held (resume it then), 0 when busy or no answer in 200 µs.
// Any thread; it spins for the answer for 20 µs, then sleeps on the handshake
// word for the rest of the bound (t may be waiting for this very processor).
// Held, t spins the same 20 µs and then sleeps until plat_intr_resume.
int plat_intr_stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp);
int plat_intr_resume(PlatIntr* t, uint64_t to);

struct PlatFiber {
    void* sp;      // saved stack pointer while not running
    void* stack;   // base of the own stack mapping; null for a thread's stack
    size_t size;
};

PlatFiber* plat_fiber_self(void);
void plat_fiber_unself(void);
// fn must never return.
PlatFiber* plat_fiber_new(size_t stack, void (*fn)(void*), void* arg);
void plat_fiber_switch(PlatFiber* to);
void plat_fiber_free(PlatFiber* f);

// Fixed-address memory, write watch, fault handling and shared memory.
#include "platform/platform_mem.h"
