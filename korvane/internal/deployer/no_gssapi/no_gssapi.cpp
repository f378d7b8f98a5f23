// The GSSAPI (Kerberos) calls that libssh's archive refers to, for a korvane linked with it.
// korvane signs in with keys and the agent only, so libssh never reaches these; if it did, each
// answers GSS_S_UNAVAILABLE (the releases succeed on nothing), which libssh treats as "this
// method is not offered". Declared by hand after RFC 2744: the system has no GSSAPI headers.
#include <cstddef>
#include <cstdint>

namespace {

using OM_uint32 = uint32_t;
// These structs must keep the field order and sizes of the GSSAPI C binding, because libssh was
// compiled against that layout and the linker does not compare types.
struct OidDesc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = OidDesc*;
struct OidSetDesc {
  size_t count;
  gss_OID elements;
};
using gss_OID_set = OidSetDesc*;
struct BufferDesc {
  size_t length;
  void* value;
};
using gss_buffer_t = BufferDesc*;
using gss_name_t = void*;
using gss_cred_id_t = void*;
using gss_ctx_id_t = void*;
using gss_channel_bindings_t = void*;
using gss_qop_t = OM_uint32;
using gss_cred_usage_t = int;

constexpr OM_uint32 kComplete = 0;
// Routine errors sit in bits 16 to 23 of a GSSAPI status, so the value is 16 * 65536 = 1048576. A
// caller testing the upper half of the word sees a failure.
constexpr OM_uint32 kUnavailable = OM_uint32{16} << 16;

// The minor status is cleared so that a caller who reports it does not read an unset variable.
OM_uint32 unavailable(OM_uint32* minor) {
  if (minor != nullptr) *minor = 0;
  return kUnavailable;
}

// Only clears the caller's handle and frees nothing, since no function here hands out an object. A
// repeated release therefore succeeds as well.
template <typename T>
OM_uint32 released(OM_uint32* minor, T* handle) {
  if (minor != nullptr) *minor = 0;
  if (handle != nullptr) *handle = nullptr;
  return kComplete;
}

}  // namespace

extern "C" {

// Leave these pointers non-const: a const variable at namespace scope has internal linkage in C++,
// and libssh's references would stay unresolved.
gss_OID GSS_C_NT_HOSTBASED_SERVICE = nullptr;
gss_OID GSS_C_NT_USER_NAME = nullptr;

// The other outputs are left untouched, so a caller has to test the status before reading them.
// With C linkage the parameters are not part of the symbol, so a wrong list here would still link.
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t, gss_channel_bindings_t,
                                 gss_name_t*, gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*, gss_cred_id_t*) {
  return unavailable(minor);
}
OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t, gss_cred_id_t*,
                           gss_OID_set*, OM_uint32*) {
  return unavailable(minor);
}
OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID, gss_OID_set*) { return unavailable(minor); }
OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* set) {
  // Nulled despite the failure, so that a caller's cleanup passes null to gss_release_oid_set and
  // not a stray pointer.
  if (set != nullptr) *set = nullptr;
  return unavailable(minor);
}
OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t, gss_buffer_t, gss_OID*) { return unavailable(minor); }
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32, int, gss_OID, OM_uint32* context, gss_buffer_t) {
  // Callers repeat this call until the context is zero, so zero ends such a loop after one pass.
  if (context != nullptr) *context = 0;
  return unavailable(minor);
}
OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t) {
  return unavailable(minor);
}
OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t, gss_OID, gss_name_t*) { return unavailable(minor); }
OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* set) {
  if (set != nullptr) *set = nullptr;
  return unavailable(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID, OM_uint32,
                               OM_uint32, gss_channel_bindings_t, gss_buffer_t, gss_OID*, gss_buffer_t, OM_uint32*,
                               OM_uint32*) {
  return unavailable(minor);
}
OM_uint32 gss_inquire_cred(OM_uint32* minor, gss_cred_id_t, gss_name_t*, OM_uint32*, gss_cred_usage_t*,
                           gss_OID_set*) {
  return unavailable(minor);
}
OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, gss_cred_id_t, gss_OID, gss_name_t*, OM_uint32*, OM_uint32*,
                                   gss_cred_usage_t*) {
  return unavailable(minor);
}
OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID, gss_OID_set, int* present) {
  // Answers "not a member" even to a caller that looks at the flag and not the status.
  if (present != nullptr) *present = 0;
  return unavailable(minor);
}
OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t*) {
  return unavailable(minor);
}
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  if (minor != nullptr) *minor = 0;
  // The descriptor belongs to the caller, so its contents are reset in place, where released()
  // would null a handle. The old value is not freed, as nothing here allocates one.
  if (buffer != nullptr) *buffer = BufferDesc{0, nullptr};
  return kComplete;
}
OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) { return released(minor, cred); }
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) { return released(minor, name); }
OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) { return released(minor, set); }

}  // extern "C"
