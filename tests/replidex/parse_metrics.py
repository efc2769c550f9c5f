#!/usr/bin/env python3
# Parses the Prometheus text format on standard input with the reference
# parser (python3-prometheus-client) and prints every sample as one line,
# "name{label="value",...} value", labels sorted; a text the parser refuses
# exits 1 with its complaint.
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.buffer.read().decode("utf-8")
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError and others
        print("not the Prometheus text format: %s" % e, file=sys.stderr)
        return 1
    for family in families:
        for s in family.samples:
            labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
            value = s.value
            shown = str(int(value)) if value == int(value) else repr(value)
            print("%s{%s} %s" % (s.name, labels, shown))
    return 0


sys.exit(main())
