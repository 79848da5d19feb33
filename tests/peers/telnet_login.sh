#!/bin/sh
# The login program of the Telnet test server (telnetd -E): user "tester",
# password "s3cret", then an interactive shell whose prompt is "R1# ".
# Run as telnet_login_linux.sh (a link to this file) it looks like /bin/login
# on a Linux host seen a second time: "Last login: ..." and the system banner
# after the password, then bash with a "$ " prompt; two seconds after the
# login the host itself asks "Password: " with nobody typing, so whatever
# answers it was typed on the user's behalf.
case "$0" in
    *linux*) linux=1 ;;
    *) linux= ;;
esac
if [ -n "$linux" ]; then printf 'Debian GNU/Linux 12\n\n'; else printf 'Welcome to testhost\n\n'; fi
while :; do
    printf 'testhost login: '
    read -r user || exit 1
    stty -echo
    printf 'Password: '
    read -r pass || exit 1
    stty echo
    printf '\n'
    if [ "$user" = "tester" ] && [ "$pass" = "s3cret" ]; then break; fi
    printf 'Login incorrect\n'
done
if [ -z "$linux" ]; then
    printf 'Last login: today\nLinux testhost 6.1.0 Debian GNU/Linux 12\n'
    export PS1='R1# ' HOME=/tmp
    exec /bin/bash --norc --noprofile -i
fi
printf 'Last login: Sat Dec 19 19:38:53 UTC 2026 from 127.0.0.1 on pts/3\n'
printf 'Linux testhost 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64\n\n'
printf 'The programs included with the Debian GNU/Linux system are free software;\n'
printf 'the exact distribution terms for each program are described in the\n'
printf 'individual files in /usr/share/doc/*/copyright.\n\n'
printf 'Debian GNU/Linux comes with ABSOLUTELY NO WARRANTY, to the extent\n'
printf 'permitted by applicable law.\n'
export PS1='tester@testhost:~$ ' HOME=/tmp HISTFILE=/dev/null
(sleep 2; printf '\nPassword: ') &
exec /bin/bash --norc --noprofile -i
