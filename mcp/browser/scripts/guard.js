// The submission guard of one document: (win) => the guard of win's document, made and installed
// the first time a value is typed there, kept in this isolated world for the document's life.
//
// It remembers every value typed into the document, as typed and as the element held it once the
// browser and the page's handlers had had their say, with the value's binding (the rule of the
// origin lock, as the controller passed it), for the document's life. It judges by value, not by
// element: any control of a submitted form whose content holds a typed value (as typed or
// rewritten, by the server's value rule, which the binding brings: see match.js) counts as typed,
// wherever it came from (a field the page re-rendered, a hidden copy). Each trusted submit event of
// a form is a submission of its own, judged by what the browser will send for it: the method and
// action of the form, or of the submitter that carries formmethod or formaction, once the page's
// own submit handlers have run. A submission of a form holding a typed value is refused when it
// would send a typed password by GET (into the address), or any typed value to an address outside
// that value's binding.
//
// A refusal cancels the submit event, as late in its dispatch as this guard listens (after the
// form's own listeners, and again after the window's): the browser then sends nothing and opens
// no window, whatever the target. A submission that gets past both (a page's handler stopped the
// event on its way up) is judged again in its "formdata" event: the typed entries are taken out of
// the list, the form leaves the document until the next task, and the user activation is used up,
// so that no new window can open for it. Either way every control of the form holding a typed
// value is cleared, and the values stay known: a page that puts them back is refused again.
//
// This guard is the early, precise first line; the guarantee is the server's network boundary,
// which holds every navigation the page sends, whatever its script does to this guard. An https
// page's form sent to an http: address is left to the browser (which upgrades it under the
// document's upgrade-insecure-requests, or holds it behind its own warning) and to that boundary,
// which sees the address the browser really uses: the outcome notes why it would be refused.
(win) => {
  const held = D(globalThis, 'varnGuards');
  const guards = held ? held.value : new WeakMap();
  if (!held) Object.defineProperty(globalThis, 'varnGuards', {value: guards});
  const doc = win.document;
  const known = guards.get(doc);
  if (known) return known;

  const Form = win.HTMLFormElement.prototype;
  const Node = win.Node.prototype;
  const Element = win.Element.prototype;
  const Target = win.EventTarget.prototype;
  // What a control holds, by its interface's own accessor ('' for an element that holds none).
  const contentOf = (control) => {
    for (const Kind
             of [win.HTMLInputElement, win.HTMLTextAreaElement, win.HTMLSelectElement,
                 win.HTMLButtonElement]) {
      if (control instanceof Kind) return D(Kind.prototype, 'value').get.call(control);
    }
    return '';
  };
  const clear = (control) => {
    for (const Kind of [win.HTMLInputElement, win.HTMLTextAreaElement]) {
      if (control instanceof Kind) D(Kind.prototype, 'value').set.call(control, '');
    }
  };
  // The values typed into this document: {values, password, binding}, the text typed and what the
  // element held after it, whether it is a password, and the binding ({lockedTo, https, hosts,
  // sites: [{domain, tenants}], rule, words}) it may be sent within.
  const values = [];
  // The trusted submit events not yet done with: {event, form, submitter, refusal}.
  let submissions = [];
  // Since begin(): the submissions seen, and the outcomes of those judged ({outcome, reason,
  // insecure}).
  let since = [];
  let outcomes = [];

  // Whether `content` holds a typed value of record `r`, by the rule the server handed the page
  // with the binding (see match.js).
  let matches = () => false;
  const holds = (content, r) => r.values.some((v) => matches(content, v, r.password));
  // A refusal's words, from the server's templates (which come with the binding), slots filled.
  let words = {};
  const say = (name, slots) => Object.entries(slots).reduce(
      (text, [slot, value]) => text.split('{' + slot + '}').join(value), words[name]);

  // The controls of the form that hold a typed value, each with the records of what it holds.
  const holdersOf = (form) => {
    const holders = [];
    for (const control of Array.from(read(Form, 'elements', form))) {
      const content = contentOf(control);
      if (!content) continue;
      const records = values.filter((r) => holds(content, r));
      if (records.length) holders.push({el: control, records});
    }
    return holders;
  };

  // Whether `host` lies in a zone of the public suffix list below a site: ".zone" holds the hosts
  // under zone, "zone" also zone itself.
  const inZone = (host, zone) =>
      zone[0] === '.' ? host.endsWith(zone) : host === zone || host.endsWith('.' + zone);

  // Why `url` (null when the action does not parse) lies outside `binding`; '' when it does not.
  // An http address from an https page is for the browser and the boundary to judge (see above).
  const outside = (url, binding) => {
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
      const to = url ? say('schemeAddress', {scheme: url.protocol}) : say('invalidAddress', {});
      return say('sendsTo', {to}) + say('otherScheme', {});
    }
    const to = url.origin;
    if (url.protocol === 'http:' && binding.https && win.location.protocol !== 'https:') {
      return say('sendsTo', {to}) + say('overPlainHttp', {binding: binding.lockedTo});
    }
    const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
    if (binding.hosts.includes(host)) return '';
    let tenant = '';
    for (const site of binding.sites) {
      if (host !== site.domain && !host.endsWith('.' + site.domain)) continue;
      const zone = site.tenants.find((z) => inZone(host, z));
      if (zone === undefined) return '';
      tenant = zone.replace(/^\./, '');
    }
    if (tenant) {
      return say('sendsTo', {to}) + say('ownSite', {suffix: tenant}) +
          say('outsideBinding', {binding: binding.lockedTo});
    }
    return say('sendsTo', {to}) + say('outsideBinding', {binding: binding.lockedTo});
  };

  // The records of all holders.
  const recordsOf = (holders) => holders.flatMap((h) => h.records);
  // A refusal's text, without the origin it names when a label of that holds a typed value.
  const unnamed = (reason, url) => {
    const labels = url ? url.host.split(/[.:]/) : [];
    const named = labels.some((l) => values.some((r) => holds(l, r)));
    return named ? reason.split(url.origin).join(say('unnamed', {})) : reason;
  };

  // Why the submission of `form` by `submitter` must not leave with the typed values of
  // `holders`, and why the browser's boundary would refuse it over plain http ('' each when not).
  const judge = (form, submitter, holders) => {
    const carries = (name) => submitter && call(Element, 'hasAttribute', submitter, name);
    const method = carries('formmethod') ? submitter.formMethod : read(Form, 'method', form);
    const action = carries('formaction') ? submitter.formAction : read(Form, 'action', form);
    const passes = {refusal: '', insecure: ''};
    // A dialog closes, a javascript: address runs the page's script: neither sends the entries.
    if (method === 'dialog') return passes;
    let url = null;
    try {
      url = new win.URL(action);
    } catch (e) {
    }
    if (url && url.protocol === 'javascript:') return passes;
    const records = recordsOf(holders);
    if (method === 'get' && records.some((r) => r.password)) {
      return {refusal: say('passwordByGet', {}), insecure: ''};
    }
    for (const r of records) {
      const reason = outside(url, r.binding);
      if (reason) return {refusal: unnamed(reason, url), insecure: ''};
    }
    const plain = url && url.protocol === 'http:' && records.find((r) => r.binding.https);
    if (plain) {
      passes.insecure = unnamed(
          say('sendsTo', {to: url.origin}) +
              say('overPlainHttp', {binding: plain.binding.lockedTo}),
          url);
    }
    return passes;
  };

  // Line breaks as an entry list may hold them.
  const lines = (text) => String(text).replace(/\r\n?/g, '\n');

  // Takes every entry of the holders out of `data`: those under their names, and any that holds
  // a typed value.
  const scrub = (data, holders) => {
    const names = new Set(holders.map((h) => h.el.name));
    const records = recordsOf(holders);
    for (const name of new Set(Array.from(data.keys()))) {
      const all = data.getAll(name);
      const kept = names.has(name) ?
          [] :
          all.filter((v) => typeof v !== 'string' || !records.some((r) => holds(v, r)));
      if (kept.length === all.length) continue;
      data.delete(name);
      for (const v of kept) data.append(name, v);
    }
  };

  // The holders are cleared once the task is over, so that every submission the same click or key
  // sets off still holds the values, and is refused too.
  const refuse = (holders, reason) => {
    win.setTimeout(() => holders.forEach((h) => clear(h.el)));
    outcomes.push({outcome: 'refused', reason, insecure: ''});
  };

  // Drops the submission of `form` at its formdata event (see above).
  const drop = (form) => {
    const opened = win.open('about:blank', '_blank');
    if (opened) opened.close();
    const parent = read(Node, 'parentNode', form);
    if (!parent) return;
    const next = read(Node, 'nextSibling', form);
    call(Node, 'removeChild', parent, form);
    win.setTimeout(() => {
      if (read(Node, 'isConnected', form) || !read(Node, 'isConnected', parent)) return;
      const before = next && read(Node, 'parentNode', next) === parent ? next : null;
      try {
        call(Node, 'insertBefore', parent, form, before);
      } catch (e) {
      }
    });
  };

  call(Target, 'addEventListener', win, 'submit', (event) => {
    if (!event.isTrusted) return;
    const form = event.target;
    const record = {event, form, submitter: event.submitter, refusal: ''};
    submissions.push(record);
    since.push(record);
    const late = (seen) => {
      if (seen !== event || event.defaultPrevented) return;
      const holders = holdersOf(form);
      const refusal = holders.length ? judge(form, record.submitter, holders).refusal : '';
      if (!refusal) return;
      record.refusal = refusal;
      event.preventDefault();
      refuse(holders, refusal);
    };
    call(Target, 'addEventListener', form, 'submit', late);
    call(Target, 'addEventListener', win, 'submit', late);
    win.setTimeout(() => {
      call(Target, 'removeEventListener', form, 'submit', late);
      call(Target, 'removeEventListener', win, 'submit', late);
      submissions = submissions.filter((r) => r !== record);
    });
  }, true);

  call(Target, 'addEventListener', win, 'formdata', (event) => {
    const form = event.target;
    // Its own submission: the form's latest submit event, whose dispatch is over (an entry list
    // made inside a submit handler is the page's) and which nobody cancelled.
    const record = submissions.filter((r) => r.form === form).pop();
    if (!event.isTrusted || !record || record.event.eventPhase !== 0 ||
        record.event.defaultPrevented) {
      return;
    }
    submissions = submissions.filter((r) => r !== record);
    const holders = holdersOf(form);
    const {refusal, insecure} =
        holders.length ? judge(form, record.submitter, holders) : {refusal: '', insecure: ''};
    if (!refusal) {
      outcomes.push({outcome: 'started', reason: '', insecure});
      return;
    }
    record.refusal = refusal;
    scrub(event.formData, holders);
    refuse(holders, refusal);
    drop(form);
  }, true);

  const guard = {
    // Remembers a value typed into the document (see `values`); its binding brings the value rule.
    typed(record) {
      matches = matcherOf(record.binding.rule);
      words = record.binding.words;
      const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
      if (!values.some((r) => same(r, record))) values.push(record);
    },
    // Starts watching for what a submit leads to.
    begin() {
      since = [];
      outcomes = [];
    },
    // Since begin(): "refused" (with the reason of the first refusal) when a submission was
    // refused, else "started" when one started (with why the boundary would refuse it over plain
    // http, when it would), "taken" when the page's script cancelled one to handle it, else "none".
    end() {
      const refused = outcomes.find((o) => o.outcome === 'refused');
      if (refused) return refused;
      const started = outcomes.find((o) => o.insecure) || outcomes[0];
      if (started) return {outcome: 'started', reason: '', insecure: started.insecure};
      const taken = since.some((r) => !r.refusal && r.event.defaultPrevented);
      return {outcome: taken ? 'taken' : 'none', reason: '', insecure: ''};
    },
  };
  guards.set(doc, guard);
  return guard;
}
