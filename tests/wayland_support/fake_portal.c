// ovc-fake-portal: org.freedesktop.portal.ScreenCast on the session bus, for
// the error paths a real, dialog-less backend never takes. It answers
// CreateSession, SelectSources and Start through Request objects and their
// Response signal, as the portal does, and OpenPipeWireRemote with a
// connection to the PipeWire daemon of PIPEWIRE_RUNTIME_DIR.
//
//   --start-response=N       Start's response: 0 (default), 1 cancelled, 2 failed
//   --error-at=METHOD        answer METHOD with a D-Bus error instead
//   --vanish-at=METHOD       leave the bus (exit) when METHOD is called, unanswered
//   --close-after-start=MS   close the session (Session.Closed) MS after Start
//   --response-delay=MS      hold every Response this long (a consent dialog)
//   --node=ID                the node Start hands out (default 1)
//   --node-file=PATH         ... or the number in PATH, read at each Start
//   --size=WxH               its size (default 1920x1080)
//   --no-screencast          own the portal's name, but offer no ScreenCast
//
// SIGUSR1 closes every session at once; SIGTERM makes it vanish. Each call
// is printed on stdout, one line: the method and its arguments.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Serves portal clients from one main loop with outcomes scripted on the command line, which fills
// options before the loop starts. CreateSession, SelectSources and Start get a request path at
// once through answer(), and a timer later emits the matching Response in send_response().
// CreateSession also exports a session object and records it in sessions, where it stays until the
// client closes it or close_all_sessions() runs, from a timer or SIGUSR1. SelectSources leaves
// persist_asked behind for the next Start. The callbacks share this state without locks because
// they all run from that one loop.
static const char kIntrospection[] =
    "<node>"
    " <interface name='org.freedesktop.portal.ScreenCast'>"
    "  <method name='CreateSession'><arg type='a{sv}' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='SelectSources'><arg type='o' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='OpenPipeWireRemote'><arg type='o' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='h' direction='out'/></method>"
    "  <property name='AvailableSourceTypes' type='u' access='read'/>"
    "  <property name='AvailableCursorModes' type='u' access='read'/>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Request'>"
    "  <method name='Close'/>"
    "  <signal name='Response'><arg type='u'/><arg type='a{sv}'/></signal>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Session'>"
    "  <method name='Close'/>"
    "  <signal name='Closed'><arg type='a{sv}'/></signal>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    "</node>";

// The strings point into argv and are not copied. error_at and vanish_at go straight to strcmp()
// and so must not be NULL, while node_file is tested first and may be. close_after_start_ms uses
// -1 for "leave it open", since 0 is a valid delay.
static struct {
  unsigned start_response;
  const char* error_at;
  const char* vanish_at;
  int close_after_start_ms;
  int response_delay_ms;
  unsigned node;
  const char* node_file;
  int width, height;
  gboolean no_screencast;
} options = {0, "", "", -1, 0, 1, NULL, 1920, 1080, FALSE};

// Parsed once in main() and kept for the whole run; both interface lookups return pointers into
// it.
static GDBusNodeInfo* introspection;
static GMainLoop* loop;
// The table owns its keys but knows nothing of the exported objects: whoever removes an entry must
// unregister its id as well.
static GHashTable* sessions;  // session path -> registration id
static unsigned token_count;
// One flag for the whole process, not one per session: the latest SelectSources decides whether
// the next Start hands out a restore token.
static gboolean persist_asked;

// Prints with type annotations, so a number shows as "uint32 1" and not just "1"; anything that
// matches on this output depends on that form. The flush makes the line visible to a reader at
// once even when stdout is a pipe, which stdio would otherwise buffer in blocks.
static void print_call(const char* method, GVariant* parameters) {
  gchar* text = g_variant_print(parameters, TRUE);
  printf("%s %s\n", method, text);
  fflush(stdout);
  g_free(text);
}

// The sender's unique name as the portal writes it in object paths.
static gchar* sender_part(const char* sender) {
  // Skips the leading colon of the unique name: ":1.42" becomes "1_42". The caller frees the
  // result.
  gchar* part = g_strdup(sender + 1);
  for (gchar* c = part; *c; ++c) {
    if (*c == '.') *c = '_';
  }
  return part;
}

static gchar* handle_path(const char* kind, const char* sender, GVariant* vardict,
                          const char* token_key) {
  const char* token = NULL;
  gchar* made = NULL;
  // A token that is absent or not a string is replaced by "fake1", "fake2" and so on. A token that
  // is found is borrowed from vardict, so only the made one is freed below, after the path has
  // been copied out of it.
  if (!g_variant_lookup(vardict, token_key, "&s", &token)) {
    token = made = g_strdup_printf("fake%u", ++token_count);
  }
  gchar* part = sender_part(sender);
  gchar* path = g_strdup_printf("/org/freedesktop/portal/desktop/%s/%s/%s", kind, part, token);
  g_free(part);
  g_free(made);
  return path;
}

// All that a pending Response needs once its method call is over. It holds its own references and
// copies, because the invocation is gone by the time the timer fires.
struct Response {
  GDBusConnection* bus;
  gchar* sender;
  gchar* path;
  guint32 code;
  GVariant* results;
};

static gboolean send_response(gpointer data) {
  struct Response* r = data;
  // Addressed to the caller alone, not broadcast. The results are already a complete a{sv}, hence
  // the "@" in the format.
  g_dbus_connection_emit_signal(r->bus, r->sender, r->path, "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", r->code, r->results), NULL);
  g_object_unref(r->bus);
  g_free(r->sender);
  g_free(r->path);
  g_free(r);
  // The timer must not run again, as its data has just been freed.
  return G_SOURCE_REMOVE;
}

// Returns the request's handle now and its Response after the method call's
// reply, like the portal, which the client may watch only once it knows the path.
static void answer(GDBusMethodInvocation* invocation, GVariant* vardict, guint32 code,
                   GVariant* results) {
  struct Response* r = g_new0(struct Response, 1);
  r->bus = g_object_ref(g_dbus_method_invocation_get_connection(invocation));
  r->sender = g_strdup(g_dbus_method_invocation_get_sender(invocation));
  r->path = handle_path("request", r->sender, vardict, "handle_token");
  r->code = code;
  // Sinks the floating reference, so that the results stay alive until the timer runs, however
  // long the delay.
  r->results = g_variant_ref_sink(results);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", r->path));
  // Even a delay of 0 goes through the main loop, so the Response is emitted after the reply above
  // has been queued. Emitting it here directly would tie the order to this function's statements.
  g_timeout_add(options.response_delay_ms, send_response, r);
}

// Closes from the portal's side: it emits Closed, which session_call() does not do when the client
// itself asks. A path that is not in the table is ignored, so a session already closed gets no
// second signal.
static void close_session(const char* path, GDBusConnection* bus) {
  gpointer id;
  if (!g_hash_table_lookup_extended(sessions, path, NULL, &id)) return;
  // Sent without a destination, so whoever subscribed to this path gets it, and sent while the
  // object is still exported.
  g_dbus_connection_emit_signal(
      bus, NULL, path, "org.freedesktop.portal.Session", "Closed",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)), NULL);
  g_dbus_connection_unregister_object(bus, GPOINTER_TO_UINT(id));
  g_hash_table_remove(sessions, path);
  printf("closed %s\n", path);
  fflush(stdout);
}

// Kept for close_all_sessions(), which is started by a timer or a Unix signal and is handed no
// connection. It is set in on_bus(), before a session can exist.
static GDBusConnection* the_bus;

static gboolean close_all_sessions(gpointer unused) {
  (void)unused;
  // The list is a snapshot, so entries can be removed while it is walked; walking the table itself
  // with an iterator would not survive that.
  GList* paths = g_hash_table_get_keys(sessions);
  for (GList* p = paths; p; p = p->next) {
    // The copy is needed because the list points at the table's own keys. close_session() removes
    // the entry, which frees the key, and then still prints the path.
    gchar* path = g_strdup(p->data);
    close_session(path, the_bus);
    g_free(path);
  }
  g_list_free(paths);
  return G_SOURCE_REMOVE;
}

static void session_call(GDBusConnection* bus, const char* sender, const char* path,
                         const char* interface, const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender;
  (void)interface;
  (void)data;
  print_call("Session.Close", parameters);
  // NULL stands for an empty reply, which is what Close declares. The reply goes out before the
  // object is unregistered.
  g_dbus_method_invocation_return_value(invocation, NULL);
  if (strcmp(method, "Close") == 0) {
    gpointer id;
    if (g_hash_table_lookup_extended(sessions, path, NULL, &id)) {
      g_dbus_connection_unregister_object(bus, GPOINTER_TO_UINT(id));
      g_hash_table_remove(sessions, path);
    }
  }
}

static GVariant* session_property(GDBusConnection* bus, const char* sender, const char* path,
                                  const char* interface, const char* name, GError** error,
                                  gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)interface;
  (void)name;
  (void)error;
  (void)data;
  return g_variant_new_uint32(1);
}

// There is no setter in this table or in the ScreenCast one, since the properties are declared
// read-only.
static const GDBusInterfaceVTable kSessionVTable = {session_call, session_property, NULL, {0}};

// Returns a connected socket that the caller owns, or -1 when no runtime directory is set, no
// socket can be made or nobody listens there. XDG_RUNTIME_DIR is used only if PIPEWIRE_RUNTIME_DIR
// is unset.
static int pipewire_connection(void) {
  const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == NULL) dir = getenv("XDG_RUNTIME_DIR");
  if (dir == NULL) return -1;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  snprintf(address.sun_path, sizeof address.sun_path, "%s/pipewire-0", dir);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Opens the file anew each time, so a test can change the node between two Starts without
// restarting the program. If the file cannot be opened or holds no number, the value of --node is
// used.
static unsigned node_to_hand_out(void) {
  unsigned node = options.node;
  FILE* file = options.node_file ? fopen(options.node_file, "r") : NULL;
  if (file) {
    if (fscanf(file, "%u", &node) != 1) node = options.node;
    fclose(file);
  }
  return node;
}

// Builds the dictionary from the inside out: the stream's properties, then the array with its one
// (node, properties) pair, then the results around it. Ending a builder yields a floating value
// that the next one takes over, so nothing is freed here. The result is floating too, and answer()
// sinks it.
static GVariant* start_results(void) {
  GVariantBuilder stream;
  g_variant_builder_init(&stream, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&stream, "{sv}", "position", g_variant_new("(ii)", 0, 0));
  g_variant_builder_add(&stream, "{sv}", "size",
                        g_variant_new("(ii)", options.width, options.height));
  g_variant_builder_add(&stream, "{sv}", "source_type", g_variant_new_uint32(1));
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  g_variant_builder_add(&streams, "(u@a{sv})", node_to_hand_out(), g_variant_builder_end(&stream));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  if (persist_asked) {
    g_variant_builder_add(&results, "{sv}", "restore_token",
                          g_variant_new_string("fake-restore-token"));
  }
  return g_variant_builder_end(&results);
}

static void screencast_call(GDBusConnection* bus, const char* sender, const char* path,
                            const char* interface, const char* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
  (void)path;
  (void)interface;
  (void)data;
  print_call(method, parameters);
  // Tested after the call was printed, so the log shows what it vanished at, and before the error,
  // so it wins if both options name the same method. Exiting drops the bus connection with the
  // call still open.
  if (strcmp(method, options.vanish_at) == 0) {
    printf("vanishing\n");
    fflush(stdout);
    exit(0);
  }
  if (strcmp(method, options.error_at) == 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                               "the fake portal refuses");
    return;
  }
  if (strcmp(method, "CreateSession") == 0) {
    GVariant* vardict = g_variant_get_child_value(parameters, 0);
    gchar* session = handle_path("session", sender, vardict, "session_handle_token");
    guint id = g_dbus_connection_register_object(
        bus, session,
        g_dbus_node_info_lookup_interface(introspection, "org.freedesktop.portal.Session"),
        &kSessionVTable, NULL, NULL, NULL);
    // The table gets its own copy of the path, as session is freed below.
    g_hash_table_insert(sessions, g_strdup(session), GUINT_TO_POINTER(id));
    // The handle goes out as a plain string, not as an object path; portal_grab.cpp looks it up
    // with "&s" and would not find another type.
    answer(invocation, vardict, 0, g_variant_new_parsed("{'session_handle': <%s>}", session));
    g_free(session);
    g_variant_unref(vardict);
  } else if (strcmp(method, "SelectSources") == 0) {
    GVariant* vardict = g_variant_get_child_value(parameters, 1);
    guint32 persist = 0;
    persist_asked = g_variant_lookup(vardict, "persist_mode", "u", &persist) && persist != 0;
    answer(invocation, vardict, 0, g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
    g_variant_unref(vardict);
  } else if (strcmp(method, "Start") == 0) {
    GVariant* vardict = g_variant_get_child_value(parameters, 2);
    // start_results() runs now and not when the Response is sent, so a node file is read at the
    // time of the call even under a long delay. Codes other than 0 carry an empty dictionary and
    // leave the file unread.
    answer(invocation, vardict, options.start_response,
           options.start_response == 0 ? start_results()
                                       : g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
    g_variant_unref(vardict);
    if (options.start_response == 0 && options.close_after_start_ms >= 0) {
      // Counted from the Response, not from the call: with --response-delay=200 and
      // --close-after-start=500 the close comes 700 ms after Start. It closes whatever sessions
      // exist by then, not just the one started.
      g_timeout_add(options.response_delay_ms + options.close_after_start_ms, close_all_sessions,
                    NULL);
    }
  } else if (strcmp(method, "OpenPipeWireRemote") == 0) {
    int fd = pipewire_connection();
    if (fd < 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                 "no PipeWire to connect to");
      return;
    }
    // The list takes over the descriptor and closes it when it is released, so there is no close()
    // here. The 0 in the reply is an index into this list, not a descriptor number.
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }
}

static GVariant* screencast_property(GDBusConnection* bus, const char* sender, const char* path,
                                     const char* interface, const char* name, GError** error,
                                     gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)interface;
  (void)error;
  (void)data;
  if (strcmp(name, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
  if (strcmp(name, "AvailableCursorModes") == 0) return g_variant_new_uint32(7);
  // What is left is version: GDBus turns away names that the introspection data does not declare.
  return g_variant_new_uint32(4);
}

static const GDBusInterfaceVTable kScreenCastVTable = {
    screencast_call, screencast_property, NULL, {0}};

// Runs once the bus is connected but before the name is requested, so a client that sees the name
// finds the object already in place. With --no-screencast the name is still taken.
static void on_bus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  (void)data;
  the_bus = bus;
  if (!options.no_screencast) {
    g_dbus_connection_register_object(
        bus, "/org/freedesktop/portal/desktop",
        g_dbus_node_info_lookup_interface(introspection, "org.freedesktop.portal.ScreenCast"),
        &kScreenCastVTable, NULL, NULL, NULL);
  }
}

// Also runs when the name already has an owner or the bus cannot be reached. Exiting keeps the
// program from waiting in the queue for the name while a test talks to another portal.
static void on_name_lost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "ovc-fake-portal: lost the name %s\n", name);
  exit(1);
}

// Stays installed, so that later signals work too; close_all_sessions() returns G_SOURCE_REMOVE
// for its use as a timer, and that result is dropped here.
static gboolean on_usr1(gpointer data) { return close_all_sessions(data), G_SOURCE_CONTINUE; }
static gboolean on_term(gpointer data) {
  (void)data;
  // Ends main() normally. Sessions still open get no Closed signal; the client just sees the name
  // leave the bus.
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

// Demands the "=" right after the name, so "--node-file=x" does not match "--node": the character
// after the prefix is "-". That makes the order of the tests in main() irrelevant. "--node=" gives
// a pointer to an empty string, not NULL.
static const char* value_of(const char* arg, const char* option) {
  size_t n = strlen(option);
  return strncmp(arg, option, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* v;
    if ((v = value_of(argv[i], "--start-response")))
      options.start_response = atoi(v);
    else if ((v = value_of(argv[i], "--error-at")))
      options.error_at = v;
    else if ((v = value_of(argv[i], "--vanish-at")))
      options.vanish_at = v;
    else if ((v = value_of(argv[i], "--close-after-start")))
      options.close_after_start_ms = atoi(v);
    else if ((v = value_of(argv[i], "--response-delay")))
      options.response_delay_ms = atoi(v);
    else if ((v = value_of(argv[i], "--node")))
      options.node = (unsigned)atoi(v);
    else if ((v = value_of(argv[i], "--node-file")))
      options.node_file = v;
    else if ((v = value_of(argv[i], "--size")))
      sscanf(v, "%dx%d", &options.width, &options.height);
    else if (strcmp(argv[i], "--no-screencast") == 0)
      options.no_screencast = TRUE;
    else {
      fprintf(stderr, "ovc-fake-portal: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  introspection = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  sessions = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  loop = g_main_loop_new(NULL, FALSE);
  // GLib runs these handlers from the main loop and not in signal context, so they may allocate,
  // print and use D-Bus.
  g_unix_signal_add(SIGUSR1, on_usr1, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, NULL, on_name_lost, NULL, NULL);
  g_main_loop_run(loop);
  return 0;
}
