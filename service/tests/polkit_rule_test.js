// The polkit rule against the requests it must allow and those it must leave
// to polkit's defaults, with a stand-in for polkit's rule interface.
// Usage: node polkit_rule_test.js RULEFILE
"use strict";
const fs = require("fs");
const vm = require("vm");

const rules = [];
const polkit = {
  Result: { YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin" },
  addRule: (rule) => rules.push(rule),
};
vm.runInNewContext(fs.readFileSync(process.argv[2], "utf8"), { polkit });

function decide(id, unit, verb, groups) {
  const action = { id, lookup: (key) => ({ unit, verb })[key] };
  const subject = { isInGroup: (group) => groups.includes(group) };
  for (const rule of rules) {
    const result = rule(action, subject);
    if (result !== undefined) return result;
  }
  return "default";
}

const manage = "org.freedesktop.systemd1.manage-units";
const cases = [
  [manage, "kavrelo30.service", "start", ["kavrelo"], "yes"],
  [manage, "kavrelo30.service", "stop", ["users", "kavrelo"], "yes"],
  [manage, "kavrelo30.service", "restart", ["kavrelo"], "yes"],
  [manage, "kavrelo30.service", "reset-failed", ["kavrelo"], "yes"],
  [manage, "kavrelo30.service", "reset-failed", ["users"], "default"],
  [manage, "ssh.service", "reset-failed", ["kavrelo"], "default"],
  [manage, "kavrelo30.service", "start", ["users"], "default"],
  [manage, "kavrelo30.service", "enable", ["kavrelo"], "default"],
  [manage, "kavrelo30.service", "reload-or-restart", ["kavrelo"], "default"],
  [manage, "kavrelo30.service", "kill", ["kavrelo"], "default"],
  [manage, "ssh.service", "stop", ["kavrelo"], "default"],
  [manage, "kavrelo30.service.d", "start", ["kavrelo"], "default"],
  ["org.freedesktop.systemd1.manage-unit-files", "kavrelo30.service", "start", ["kavrelo"], "default"],
  ["org.freedesktop.login1.reboot", undefined, undefined, ["kavrelo"], "default"],
];
let failures = 0;
for (const [id, unit, verb, groups, wanted] of cases) {
  const got = decide(id, unit, verb, groups);
  if (got !== wanted) {
    console.log(`FAIL ${id} ${unit} ${verb} [${groups}]: ${got}, wanted ${wanted}`);
    failures++;
  }
}
console.log(`${cases.length - failures} of ${cases.length} cases as wanted`);
process.exit(failures ? 1 : 0);
