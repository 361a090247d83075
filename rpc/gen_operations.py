#!/usr/bin/env python3
"""Writes the C++ that drives every operation of Engine.thrift in the tests:
the recording handler's overrides and one client call per operation.

usage: gen_operations.py Engine.thrift OUT_DIR
Writes OUT_DIR/operations_handler.inc and OUT_DIR/operations_calls.inc.
The values come from helpers of test_support.hh; what the test expects is
taken from interface_table.inc, not from here."""
import re
import sys

CPP = {'i32': 'int32_t', 'double': 'double', 'bool': 'bool', 'string': 'std::string'}
ARG = {'i32': 'argI32', 'double': 'argDouble', 'bool': 'argBool', 'string': 'argString'}


def operations(path):
    text = open(path).read()
    body = re.search(r'service\s+EngineService\s*\{(.*?)\}', text, re.S).group(1)
    ops = []
    for m in re.finditer(r'(\w+)\s+(\w+)\s*\(([^)]*)\)', body):
        ret, name, params = m.groups()
        args = []
        for p in filter(None, (s.strip() for s in params.split(','))):
            fid, rest = p.split(':')
            typ, arg = rest.split()
            args.append((int(fid), typ, arg))
        ops.append((len(ops) + 1, ret, name, args))
    return ops


def main():
    ops = operations(sys.argv[1])
    handler, calls = [], []
    for no, ret, name, args in ops:
        decl = ', '.join(f'const {CPP[t]}{"&" if t == "string" else ""} {a}' for _, t, a in args)
        vals = '{' + ', '.join(f'Value({a})' for _, _, a in args) + '}'
        actual = ', '.join(f'{ARG[t]}({no}, {fid})' for fid, t, _ in args)
        if ret in ('i32', 'double'):
            handler.append(f'{CPP[ret]} {name}({decl}) override {{ '
                           f'return answer<{CPP[ret]}>({no}, "{name}", {vals}); }}')
            calls.append(f'{{{no}, "{name}", [](EngineServiceIf& c) {{ '
                         f'return Value(c.{name}({actual})); }}}},')
        else:
            out = {'string': 'std::string'}.get(ret, ret)
            sep = ', ' if decl else ''
            handler.append(f'void {name}({out}& _return{sep}{decl}) override {{ '
                           f'answer(&_return, {no}, "{name}", {vals}); }}')
            calls.append(f'{{{no}, "{name}", [](EngineServiceIf& c) {{ {out} r; '
                         f'c.{name}(r{", " if actual else ""}{actual}); return Value(result(r)); }}}},')
    open(sys.argv[2] + '/operations_handler.inc', 'w').write('\n'.join(handler) + '\n')
    open(sys.argv[2] + '/operations_calls.inc', 'w').write('\n'.join(calls) + '\n')


if __name__ == '__main__':
    main()
