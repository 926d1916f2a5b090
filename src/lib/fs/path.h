#pragma once
// Path names: quoting, home-directory expansion, parents, absolute forms.

// A new copy of `path` without its surrounding double quotes, where \" stands
// for a quote; null when the quotes do not balance or an inner quote is not
// escaped.
[[nodiscard]] char *get_unquoted_path(const char *path);
// A new string with a leading "~" or "~user" replaced by the home directory;
// null when no home directory can be found.
[[nodiscard]] char *expand_filename(const char *filename);
// 1 unless the path starts with "/"; a null path is relative.
int path_is_relative(const char *filename);
// Nothing to do: this platform's stat takes names as they are.
void clean_fname_for_stat(char *name);
// Cuts `fname` in place to its parent directory; 0, or -1 when it has none.
int get_parent_directory(char *fname);
// A new absolute form of `fname`, or a copy of it when the current directory
// is unknown.
[[nodiscard]] char *make_path_absolute(const char *fname);
