# Sourced by the scripts that need Debian packages (setup, fuzz,
# generate-printable-table, check-install); not a script of its own.
#
# install_packages PACKAGE...: installs those of the named packages that are
# missing, with apt-get, through sudo unless running as root. Does nothing,
# and needs no privileges, when all are installed.
install_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "installing: ${missing[*]}"
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
}
