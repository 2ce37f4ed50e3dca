// The command line around the conformance suite's library (its own command
// directory is missing from the copy in ../shared/tools/h2spec/src). Flags
// follow the suite's documented ones: -h host, -p port, -t TLS, -k
// insecure, -S strict, -o timeout (seconds), -j JUnit report, -v verbose;
// further arguments pick sections ("http2/5.1").
package main

import (
	"fmt"
	"os"
	"time"

	"github.com/spf13/pflag"
	"github.com/summerwind/h2spec"
	"github.com/summerwind/h2spec/config"
)

func main() {
	flags := pflag.NewFlagSet("h2spec", pflag.ContinueOnError)
	host := flags.StringP("host", "h", "127.0.0.1", "target host")
	port := flags.IntP("port", "p", 0, "target port (default 80, or 443 with -t)")
	path := flags.StringP("path", "P", "/", "target path")
	timeout := flags.IntP("timeout", "o", 2, "time-out of each test in seconds")
	maxHeaderLen := flags.IntP("max-header-length", "l", 4000, "largest header value the tests send")
	junit := flags.StringP("junit-report", "j", "", "JUnit report file")
	strict := flags.BoolP("strict", "S", false, "run the strict tests too")
	dryRun := flags.Bool("dryrun", false, "list the tests without running them")
	tls := flags.BoolP("tls", "t", false, "connect over TLS")
	insecure := flags.BoolP("insecure", "k", false, "do not verify the server's certificate")
	verbose := flags.BoolP("verbose", "v", false, "verbose output")
	ciphers := flags.String("ciphers", "", "cipher suites, colon separated")
	if err := flags.Parse(os.Args[1:]); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	if *port == 0 {
		*port = 80
		if *tls {
			*port = 443
		}
	}
	c := &config.Config{
		Host:         *host,
		Port:         *port,
		Path:         *path,
		Timeout:      time.Duration(*timeout) * time.Second,
		MaxHeaderLen: *maxHeaderLen,
		JUnitReport:  *junit,
		Strict:       *strict,
		DryRun:       *dryRun,
		TLS:          *tls,
		Ciphers:      *ciphers,
		Insecure:     *insecure,
		Verbose:      *verbose,
		Sections:     flags.Args(),
	}
	ok, err := h2spec.Run(c)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if !ok {
		os.Exit(1)
	}
}
