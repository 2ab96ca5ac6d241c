-- Seed of a new repository: the root model with its built-in types and the
-- administration object. Ids are fixed and below 500; serial keys of new rows
-- start at 10001. One statement per line; lines starting with -- are comments.

-- Root types and the object-version types of the root model.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (1, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'cvtype', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (2, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'attype', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (3, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'bstype', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (4, '93', 946684800, 946684800, 'zem_root', 1, 0, 'IDS', 'cvtype', 'model', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (5, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'typelist', '1', 0, NULL, 1, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (6, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'cvtype', 'admin', '1', 0, NULL, 1, 100, 0);

-- The eight built-in attribute types.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (11, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'boolean', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (12, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'integer', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (13, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'float', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (14, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'string', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (15, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'text', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (16, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'time', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (17, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'idr_method', '1', 0, NULL, 2, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (18, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'attype', 'idr_data', '1', 0, NULL, 2, 100, 0);

-- The binding-site type of the type lists.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (21, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'bstype', 'member', '1', 0, NULL, 3, 100, 0);

-- The root model (a project), its root member and the three type lists.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (100, '93', 946684800, 946684800, 'zem_root', 1, 1, 'IDS', 'model', 'root', '1', 0, NULL, 4, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (101, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'typelist', 'root', '1', 0, NULL, 5, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (102, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'typelist', 'attypes', '1', 0, NULL, 5, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (103, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'typelist', 'bstypes', '1', 0, NULL, 5, 100, 0);
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (104, '93', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'typelist', 'cvtypes', '1', 0, NULL, 5, 100, 0);

-- The administration object.
insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (110, '71', 946684800, 946684800, 'zem_root', 0, 0, 'IDS', 'admin', 'admin', '1', 0, NULL, 6, 100, 0);

-- Binding sites: the model's own site, the root member's three list sites and
-- one site per type in each list, each owner's sites chained in order.
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (200, 'root', 'IDS/typelist/root/1', 100, 21, -1);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (201, 'attypes', 'IDS/typelist/attypes/1', 101, 21, 202);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (202, 'bstypes', 'IDS/typelist/bstypes/1', 101, 21, 203);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (203, 'cvtypes', 'IDS/typelist/cvtypes/1', 101, 21, -1);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (211, 'boolean', 'IDS/attype/boolean/1', 102, 21, 212);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (212, 'integer', 'IDS/attype/integer/1', 102, 21, 213);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (213, 'float', 'IDS/attype/float/1', 102, 21, 214);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (214, 'string', 'IDS/attype/string/1', 102, 21, 215);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (215, 'text', 'IDS/attype/text/1', 102, 21, 216);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (216, 'time', 'IDS/attype/time/1', 102, 21, 217);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (217, 'idr_method', 'IDS/attype/idr_method/1', 102, 21, 218);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (218, 'idr_data', 'IDS/attype/idr_data/1', 102, 21, -1);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (221, 'member', 'IDS/bstype/member/1', 103, 21, -1);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (231, 'cvtype', 'IDS/cvtype/cvtype/1', 104, 21, 232);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (232, 'attype', 'IDS/cvtype/attype/1', 104, 21, 233);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (233, 'bstype', 'IDS/cvtype/bstype/1', 104, 21, 234);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (234, 'model', 'IDS/cvtype/model/1', 104, 21, 235);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (235, 'typelist', 'IDS/cvtype/typelist/1', 104, 21, 236);
insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (236, 'admin', 'IDS/cvtype/admin/1', 104, 21, -1);

-- Bindings of the root model.
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 200, 101, 100, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 201, 102, 101, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 202, 103, 101, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 203, 104, 101, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 211, 11, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 212, 12, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 213, 13, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 214, 14, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 215, 15, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 216, 16, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 217, 17, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 218, 18, 102, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 221, 21, 103, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 231, 1, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 232, 2, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 233, 3, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 234, 4, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 235, 5, 104, 946684800, 0, 0);
insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, wa_time) values (100, 236, 6, 104, 946684800, 0, 0);

-- The administration object's role table: no roles beyond the built-in administrator.
insert into attrib (id, name, modify_time, textval, strval, is_attr_of, has_attype) values (300, 'role_definitions', 946684800, '# role = privilege ...', '# role = privilege ...', 110, 14);
