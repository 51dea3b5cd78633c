#!/bin/sh
# Package-manager guard for agent workspaces.
#
# The shims in ~/.quillbay/runtime/command-guards/bin run this script as
#   package-manager-guard.sh <tool> <arguments...>
# It refuses the subcommands that would change the project's dependencies (install, add, remove,
# update, lock, ...) and runs every other command with the real tool, found along
# QUILLBAY_GUARD_REAL_PATH (the agent's search path without the shim folder).
#
# Exit status: 126 for a refused command, 127 when the real tool cannot be found, otherwise the
# real tool's own status.

set -f  # word splitting below must never expand file names
guard_name="package-manager-guard"

if [ "$#" -lt 1 ]; then
  echo "$guard_name: usage: package-manager-guard.sh <tool> [arguments...]" >&2
  exit 127
fi

tool=$1
shift

# Sets takes_value to the tool's options that take the next argument as their value, so that the
# subcommand is found after them ("npm --prefix app install" installs).
value_options() {
  takes_value=""
  case $1 in
    npm) takes_value="--prefix -C --workspace -w --userconfig --cache --registry --loglevel" ;;
    pnpm) takes_value="-C --dir --filter -F --workspace-dir --loglevel --reporter" ;;
    yarn) takes_value="--cwd --cache-folder --modules-folder --mutex --network-timeout --registry" ;;
    bun) takes_value="--cwd --config -c" ;;
    pip | pip3) takes_value="--python --log --proxy --retries --timeout --exists-action --trusted-host --cert --client-cert --cache-dir" ;;
    poetry) takes_value="--directory -C --project -P" ;;
    uv) takes_value="--directory --project --config-file --cache-dir --python -p --color" ;;
    cargo) takes_value="-C --config --color -Z --manifest-path" ;;
  esac
}

# Sets sub to the first non-option argument (the subcommand) and second to the argument after it.
find_subcommand() {
  value_options "$tool"
  skip_next=0
  sub=""
  second=""
  for word in "$@"; do
    if [ "$skip_next" = 1 ]; then
      skip_next=0
      continue
    fi
    if [ -n "$sub" ]; then
      second=$word
      return
    fi
    case $word in
      --) continue ;;
      +*) [ "$tool" = cargo ] && continue ;;  # cargo +toolchain
      -*)
        for option in $takes_value; do
          if [ "$word" = "$option" ]; then
            skip_next=1
            break
          fi
        done
        continue
        ;;
    esac
    sub=$word
  done
}

find_subcommand "$@"

# Whether "<tool> <sub> <second>" changes the project's dependencies.
blocked=0
case $tool in
  npm)
    case $sub in
      install | i | in | ins | inst | insta | instal | isnt | isnta | isntal | isntall | \
      add | ci | clean-install | ic | install-clean | isntall-clean | \
      install-test | it | install-ci-test | cit | \
      uninstall | unlink | remove | rm | r | un | \
      update | up | upgrade | udpate | dedupe | ddp | prune | link | ln | shrinkwrap)
        blocked=1 ;;
      audit) [ "$second" = fix ] && blocked=1 ;;
    esac
    ;;
  pnpm)
    case $sub in
      install | i | add | update | up | upgrade | remove | rm | uninstall | un | \
      link | ln | unlink | import | prune | dedupe | install-test | it | patch-commit)
        blocked=1 ;;
    esac
    ;;
  yarn)
    case $sub in
      install | add | remove | upgrade | upgrade-interactive | up | dedupe | link | unlink | import)
        blocked=1 ;;
      "")
        # A bare "yarn" installs; "yarn --version" and "yarn --help" do not.
        blocked=1
        for word in "$@"; do
          case $word in
            -v | --version | -h | --help) blocked=0 ;;
          esac
        done
        ;;
    esac
    ;;
  bun)
    case $sub in
      install | i | add | a | remove | rm | update | link | unlink) blocked=1 ;;
      pm) [ "$second" = trust ] && blocked=1 ;;
    esac
    ;;
  pip | pip3)
    case $sub in
      install | uninstall) blocked=1 ;;
    esac
    ;;
  poetry)
    case $sub in
      add | remove | install | update | lock | sync) blocked=1 ;;
    esac
    ;;
  uv)
    case $sub in
      add | remove | sync | lock) blocked=1 ;;
      pip)
        case $second in
          install | uninstall | sync) blocked=1 ;;
        esac
        ;;
    esac
    ;;
  cargo)
    case $sub in
      add | remove | rm | update | up | install | uninstall | generate-lockfile) blocked=1 ;;
    esac
    ;;
  *)
    echo "$guard_name: $tool is not a guarded command" >&2
    exit 127
    ;;
esac

if [ "$blocked" = 1 ]; then
  shown="$tool${sub:+ $sub}"
  case $sub in
    audit | pip | pm) shown="$shown $second" ;;
  esac
  {
    echo "Quillbay blocked \`$shown\`: changing the project's dependencies is not allowed in this agent workspace."
    echo "Ask the user to run it, or turn off \"blockDependencyMutationCommands\" in the \"worktree\" settings of .quillbay/config.json."
  } >&2
  exit 126
fi

# The real tool: the first executable file of that name along QUILLBAY_GUARD_REAL_PATH. Without it,
# PATH is searched, skipping the shim folder so that the guard never runs itself.
search=${QUILLBAY_GUARD_REAL_PATH-}
if [ -z "$search" ]; then
  search=${PATH-}
fi
real=""
old_ifs=$IFS
IFS=:
for dir in $search; do
  [ -n "$dir" ] || dir=.
  case $dir in
    */.quillbay/runtime/command-guards/bin | */.quillbay/runtime/command-guards/bin/) continue ;;
  esac
  if [ -f "$dir/$tool" ] && [ -x "$dir/$tool" ]; then
    real="$dir/$tool"
    break
  fi
done
IFS=$old_ifs

if [ -z "$real" ]; then
  echo "$guard_name: $tool was not found on the tool path" >&2
  exit 127
fi

exec "$real" "$@"
