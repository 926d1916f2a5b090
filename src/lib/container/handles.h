#pragma once
// Weak handles: a record that others may outlive holds one shared head,
// and each holder keeps a handle to that head. Freeing the record detaches
// the head, so every handle then reads null; the head goes when neither the
// record nor any handle needs it. One template serves every family; an
// instance names the record type and its head field:
//
//   struct channel_t;
//   ZUB_HANDLE_TYPES(channel, channel_t)     // channel_handle_t, channel_handle_head_t
//   struct channel_t { channel_handle_head_t *handle_head; ... };
//   ZUB_HANDLE_FUNCS(channel, channel_t, handle_head)
//
// which gives channel_handle_new, channel_handle_get, channel_handle_free_
// and channel_handles_clear (called by the record's own free function).
// Nothing here locks: handles belong to their record's thread.

#include "lib/malloc/malloc.h"

template <class T>
struct zub_handle_head_t {
  T *object;            // null once the record is gone
  unsigned references;  // handles that point here
};

template <class T>
struct zub_handle_t {
  zub_handle_head_t<T> *head;
};

namespace zub_handle_internal {

template <class T, zub_handle_head_t<T> *T::*Head>
zub_handle_t<T> *handle_new(T *object)
{
  zub_handle_head_t<T> *head = object->*Head;
  if (!head) {
    head = static_cast<zub_handle_head_t<T> *>(zub_malloc_zero(sizeof(*head)));
    head->object = object;
    object->*Head = head;
  }
  ++head->references;
  auto *handle = static_cast<zub_handle_t<T> *>(zub_malloc_zero(sizeof(zub_handle_t<T>)));
  handle->head = head;
  return handle;
}

template <class T>
T *handle_get(const zub_handle_t<T> *handle)
{
  return handle->head->object;
}

template <class T>
void handle_free(zub_handle_t<T> *handle)
{
  if (!handle)
    return;
  zub_handle_head_t<T> *head = handle->head;
  if (--head->references == 0 && !head->object)
    zub_free_(head);
  zub_free_(handle);
}

template <class T, zub_handle_head_t<T> *T::*Head>
void handles_clear(T *object)
{
  zub_handle_head_t<T> *head = object->*Head;
  if (!head)
    return;
  object->*Head = nullptr;
  head->object = nullptr;
  if (head->references == 0)
    zub_free_(head);
}

}  // namespace zub_handle_internal

#define ZUB_HANDLE_TYPES(name, type)                       \
  using name##_handle_head_t = zub_handle_head_t<type>;    \
  using name##_handle_t = zub_handle_t<type>;

// A new handle to the record (the caller owns it); the record's object
// pointer when it still lives, else null; releasing a handle (null is
// ignored); and detaching every handle, for the record's free function.
#define ZUB_HANDLE_FUNCS(name, type, field)                                        \
  [[nodiscard]] inline name##_handle_t *name##_handle_new(type *object)            \
  {                                                                                \
    return zub_handle_internal::handle_new<type, &type::field>(object);            \
  }                                                                                \
  inline type *name##_handle_get(const name##_handle_t *handle)                    \
  {                                                                                \
    return zub_handle_internal::handle_get<type>(handle);                          \
  }                                                                                \
  inline void name##_handle_free_(name##_handle_t *handle)                         \
  {                                                                                \
    zub_handle_internal::handle_free<type>(handle);                                \
  }                                                                                \
  inline void name##_handles_clear(type *object)                                   \
  {                                                                                \
    zub_handle_internal::handles_clear<type, &type::field>(object);                \
  }
